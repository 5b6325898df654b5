// pavix page API: storage, window control and native network calls.
(function () {
    'use strict';

    // How long a native call waits for the tool's reply before it is rejected.
    var NATIVE_CALL_TIMEOUT_MS = 30000;
    var UDP_EXCHANGE_DEFAULT_TIMEOUT_MS = 5000;
    var STORAGE_PREFIX = 'pavix_';
    // Statuses whose Response may not carry a body, not even an empty one.
    var NULL_BODY_STATUSES = [101, 103, 204, 205, 304];

    console.log('[PAVIX] Initializing pavix API...');

    var config = window.pavixConfig;
    if (config && config.reset) {
        try {
            localStorage.clear();
            console.log('[PAVIX] localStorage cleared due to -reset flag');
        } catch (e) {
            console.error('[PAVIX] Failed to clear localStorage:', e);
        }
    }

    var ipcAvailable = !!(window.ipc && window.ipc.postMessage);
    console.log('[PAVIX] IPC available:', ipcAvailable);

    function canPost() {
        return !!(window.ipc && window.ipc.postMessage);
    }

    function safePostMessage(message) {
        if (!ipcAvailable) {
            console.error('pavix API: window.ipc not available');
            return false;
        }
        try {
            window.ipc.postMessage(JSON.stringify(message));
            return true;
        } catch (e) {
            console.error('pavix API error:', e);
            return false;
        }
    }

    window.pavix = {
        close: function (result) {
            try {
                window.close();
                return true;
            } catch (e) {
                console.error('window.close() failed:', e);
                return false;
            }
        },
        saveData: function (key, value) {
            try {
                localStorage.setItem(STORAGE_PREFIX + key, JSON.stringify(value));
                return true;
            } catch (e) {
                console.error('Failed to save data:', e);
                return false;
            }
        },
        loadData: function (key, defaultValue) {
            try {
                var stored = localStorage.getItem(STORAGE_PREFIX + key);
                return stored ? JSON.parse(stored) : defaultValue;
            } catch (e) {
                console.error('Failed to load data:', e);
                return defaultValue;
            }
        },
        removeData: function (key) {
            try {
                localStorage.removeItem(STORAGE_PREFIX + key);
                return true;
            } catch (e) {
                console.error('Failed to remove data:', e);
                return false;
            }
        },
        clearData: function () {
            try {
                var keys = [];
                for (var i = 0; i < localStorage.length; i++) {
                    var key = localStorage.key(i);
                    if (key !== null && key.indexOf(STORAGE_PREFIX) === 0) keys.push(key);
                }
                keys.forEach(function (key) { localStorage.removeItem(key); });
                return true;
            } catch (e) {
                console.error('Failed to clear data:', e);
                return false;
            }
        },
        isAvailable: function () {
            return true;
        }
    };
    console.log('[PAVIX] API initialized successfully! window.pavix =', window.pavix);

    // Tables without a prototype, so that no id can hit an inherited member.
    var pendingCalls = Object.create(null);
    var callCounter = 0;
    var udpListeners = Object.create(null);
    var tcpDataCallbacks = Object.create(null);
    var tcpCloseCallbacks = Object.create(null);
    var tcpErrorCallbacks = Object.create(null);

    var utf8Encoder = new TextEncoder();
    var utf8Decoder = new TextDecoder();

    function byteValue(value) {
        if (!(value >= 0 && value <= 255 && value % 1 === 0)) {
            // The same error btoa gives for a character it cannot encode.
            throw new DOMException('byte value out of range: ' + value, 'InvalidCharacterError');
        }
        return value;
    }

    function toBytes(data) {
        if (typeof data === 'string') return utf8Encoder.encode(data);
        if (data instanceof Uint8Array) return data;
        if (data instanceof ArrayBuffer) return new Uint8Array(data);
        return Uint8Array.from(data, byteValue);
    }

    function toBase64(data) {
        var bytes = toBytes(data);
        var binary = '';
        // Chunks keep the argument count of fromCharCode within engine limits.
        for (var i = 0; i < bytes.length; i += 0x8000) {
            binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        }
        return btoa(binary);
    }

    function fromBase64(text) {
        // The engine's own decoder, where there is one, is several times
        // faster than the loop below on large replies (an HTTP body).
        if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
        var binary = atob(text);
        var bytes = new Uint8Array(binary.length);
        for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
        return bytes;
    }

    function callNative(action, params) {
        callCounter += 1;
        var id = String(callCounter);
        return new Promise(function (resolve, reject) {
            var timer = setTimeout(function () {
                delete pendingCalls[id];
                reject(new Error('pavix IPC timeout: ' + action));
            }, NATIVE_CALL_TIMEOUT_MS);
            pendingCalls[id] = { resolve: resolve, reject: reject, timer: timer };
            var message = { _action: action, _cbid: id };
            if (params) {
                Object.keys(params).forEach(function (name) { message[name] = params[name]; });
            }
            safePostMessage(message);
        });
    }

    function takePendingCall(id) {
        var entry = pendingCalls[id];
        if (!entry) return null;
        clearTimeout(entry.timer);
        delete pendingCalls[id];
        return entry;
    }

    window._nuvapiResolve = function (id, value) {
        var entry = takePendingCall(id);
        if (entry) entry.resolve(value);
    };

    window._nuvapiReject = function (id, error) {
        var entry = takePendingCall(id);
        if (entry) entry.reject(new Error(error));
    };

    window._nuvapiUdpReceive = function (listenId, b64data, host, port) {
        var listener = udpListeners[listenId];
        if (listener) listener(fromBase64(b64data), { host: host, port: port });
    };

    window._nuvapiTcpData = function (streamId, data) {
        var callback = tcpDataCallbacks[streamId];
        if (callback) callback(data);
    };

    function forgetStream(streamId) {
        delete tcpDataCallbacks[streamId];
        delete tcpCloseCallbacks[streamId];
        delete tcpErrorCallbacks[streamId];
    }

    window._nuvapiTcpClose = function (streamId, hadError) {
        var callback = tcpCloseCallbacks[streamId];
        try {
            if (callback) callback(hadError);
        } finally {
            forgetStream(streamId);
        }
    };

    window._nuvapiTcpError = function (streamId, message) {
        var callback = tcpErrorCallbacks[streamId];
        if (callback) callback(message);
    };

    // Copies request headers into a plain object of name -> value.
    function plainHeaders(headers) {
        var plain = {};
        if (!headers) return plain;
        if (Array.isArray(headers)) {
            headers.forEach(function (pair) { plain[pair[0]] = pair[1]; });
        } else if (typeof headers.forEach === 'function') {
            headers.forEach(function (value, name) { plain[name] = value; });
        } else {
            for (var name in headers) plain[name] = headers[name];
        }
        return plain;
    }

    function toResponse(b64) {
        // The tool sends the UTF-8 bytes of the JSON text; decoding them as
        // UTF-8 keeps non-ASCII text intact.
        var reply = JSON.parse(utf8Decoder.decode(fromBase64(b64)));
        var body = NULL_BODY_STATUSES.indexOf(reply.status) >= 0 ? null : reply.body;
        return new Response(body, {
            status: reply.status,
            statusText: reply.statusText,
            headers: reply.headers
        });
    }

    window.nuvapi = {
        toggleFullscreen: function () {
            safePostMessage({ _action: 'toggleFullscreen' });
        },
        setFullscreen: function (enabled) {
            safePostMessage({ _action: 'setFullscreen', enabled: enabled });
        },
        minimize: function () {
            safePostMessage({ _action: 'minimize' });
        },
        maximize: function () {
            safePostMessage({ _action: 'maximize' });
        },
        setSize: function (w, h) {
            safePostMessage({ _action: 'setSize', width: w, height: h });
        },
        setPosition: function (x, y) {
            safePostMessage({ _action: 'setPosition', x: x, y: y });
        },
        setAlwaysOnTop: function (enabled) {
            safePostMessage({ _action: 'setAlwaysOnTop', enabled: enabled });
        },
        close: function (result) {
            try {
                window.close();
            } catch (e) {
                // Closing is best effort; the page ends the run by other means.
            }
        },
        udp: {
            send: function (host, port, data) {
                return callNative('udp-send', { host: host, port: port, data: toBase64(data) });
            },
            broadcast: function (port, data) {
                return callNative('udp-broadcast', { port: port, data: toBase64(data) });
            },
            listen: function (port, callback) {
                return callNative('udp-listen', { port: port }).then(function (info) {
                    var listenId = info.listenId;
                    udpListeners[listenId] = callback;
                    // A listener on port 0 is only reachable once its page
                    // knows the port the system chose.
                    return {
                        listenId: listenId,
                        port: info.port,
                        close: function () {
                            delete udpListeners[listenId];
                            safePostMessage({ _action: 'udp-close-listen', listenId: listenId });
                        }
                    };
                });
            },
            sendReceive: function (host, port, data, timeoutMs) {
                return callNative('udp-send-receive', {
                    host: host,
                    port: port,
                    data: toBase64(data),
                    timeoutMs: timeoutMs || UDP_EXCHANGE_DEFAULT_TIMEOUT_MS
                }).then(fromBase64);
            }
        },
        tcp: {
            connect: function (host, port, tls) {
                return callNative('tcp-connect', { host: host, port: port, tls: tls });
            },
            write: function (streamId, data) {
                return callNative('tcp-write', { streamId: streamId, data: data });
            },
            onData: function (streamId, callback) {
                tcpDataCallbacks[streamId] = callback;
            },
            onClose: function (streamId, callback) {
                tcpCloseCallbacks[streamId] = callback;
            },
            onError: function (streamId, callback) {
                tcpErrorCallbacks[streamId] = callback;
            },
            upgradeTLS: function (streamId, servername) {
                return callNative('tcp-upgrade-tls', { streamId: streamId, servername: servername });
            },
            close: function (streamId) {
                safePostMessage({ _action: 'tcp-close', streamId: streamId });
                forgetStream(streamId);
            }
        },
        http: {
            fetch: function (url, init) {
                init = init || {};
                return callNative('http-fetch', {
                    url: url,
                    method: init.method || 'GET',
                    headers: JSON.stringify(plainHeaders(init.headers)),
                    body: init.body ? toBase64(init.body) : ''
                }).then(toResponse);
            }
        }
    };

    window.dispatchEvent(new CustomEvent('nuvapiready', { detail: window.nuvapi }));

    // Capture phase on the document: runs before the page's own handlers, so
    // a page cannot swallow the keys that control the window.
    document.addEventListener('keydown', function (event) {
        if (event.key === 'F11') {
            console.log('[PAVIX] F11 key detected - toggling fullscreen via IPC');
            try {
                event.preventDefault();
                event.stopImmediatePropagation();
                if (canPost()) {
                    window.ipc.postMessage(JSON.stringify({ _action: 'toggleFullscreen' }));
                } else {
                    console.warn('[PAVIX] IPC not available for fullscreen toggle');
                }
            } catch (e) {
                console.error('[PAVIX] Failed to toggle fullscreen:', e);
            }
        } else if (event.key === 'Escape') {
            console.log('[PAVIX] Escape key detected - checking fullscreen state');
            try {
                event.preventDefault();
                event.stopImmediatePropagation();
                var settings = window.pavixConfig;
                var canClose = !(settings && settings.escapeCloses === false);
                console.log('[PAVIX] escapeCloses:', canClose);
                if (canPost()) {
                    window.ipc.postMessage(JSON.stringify({ _action: 'escape', canClose: canClose }));
                } else {
                    console.warn('[PAVIX] IPC not available for escape');
                }
            } catch (e) {
                console.error('[PAVIX] Failed to handle escape:', e);
            }
        }
    }, true);
})();
