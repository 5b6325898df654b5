    // (page API, part 5) The window.nuvapi object, and the event that says
    // it is ready.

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
                // The callback is in place when the reply runs, before any
                // datagram of the listener can reach the page.
                return callNative('udp-listen', { port: port }, function (info) {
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
            // The third argument is `tls` itself or an options object
            // {tls, binary}.
            connect: function (host, port, options) {
                var call = { host: host, port: port, tls: options };
                if (options !== null && typeof options === 'object') {
                    call.tls = options.tls;
                    call.binary = options.binary;
                }
                return callNative('tcp-connect', call, claimStream);
            },
            write: function (streamId, data) {
                if (typeof data === 'string') {
                    return callNative('tcp-write', { streamId: streamId, data: data });
                }
                var bytes = binaryBytes(data);
                // Anything else would reach the tool as no data at all and
                // be reported as written.
                if (!bytes) {
                    return Promise.reject(new TypeError(
                        'tcp.write: data must be a string, a Uint8Array, an ArrayBuffer or ' +
                        'another ArrayBuffer view, not ' + typeName(data)));
                }
                return callNative('tcp-write', { streamId: streamId, dataBase64: toBase64(bytes) });
            },
            onData: function (streamId, callback) {
                onStream(streamId, 'onData', callback);
            },
            onClose: function (streamId, callback) {
                onStream(streamId, 'onClose', callback);
            },
            onError: function (streamId, callback) {
                onStream(streamId, 'onError', callback);
            },
            // Node's words: while paused the tool does not read the stream,
            // so the peer is held back; events already on their way still
            // come, in order.
            pause: function (streamId) {
                safePostMessage({ _action: 'tcp-pause', streamId: streamId });
            },
            resume: function (streamId) {
                safePostMessage({ _action: 'tcp-resume', streamId: streamId });
            },
            upgradeTLS: function (streamId, servername) {
                return callNative('tcp-upgrade-tls', { streamId: streamId, servername: servername });
            },
            close: function (streamId) {
                safePostMessage({ _action: 'tcp-close', streamId: streamId });
                delete streams[streamId];
            }
        },
        http: {
            fetch: httpFetch
        }
    };

    window.dispatchEvent(new CustomEvent('nuvapiready', { detail: window.nuvapi }));
})();
