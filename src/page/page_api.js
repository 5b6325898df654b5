// pavix page API: storage, window control and native network calls.
(function () {
    'use strict';

    // How long a native call waits for the tool's reply before it is rejected.
    var NATIVE_CALL_TIMEOUT_MS = 30000;
    var UDP_EXCHANGE_DEFAULT_TIMEOUT_MS = 5000;
    var STORAGE_PREFIX = 'pavix_';
    // Statuses whose Response may not carry a body, not even an empty one.
    var NULL_BODY_STATUSES = [101, 103, 204, 205, 304];
    // The methods fetch writes in upper case whatever case the page used.
    var NORMALISED_METHODS = ['DELETE', 'GET', 'HEAD', 'OPTIONS', 'POST', 'PUT'];
    // Where a rejected fetch keeps the response that came with its error status.
    var FETCH_REPLY = Symbol('pavix fetch reply');
    // Marks the error of a call that got no answer in time.
    var TIMED_OUT = Symbol('pavix call timed out');

    console.log('[PAVIX] Initializing pavix API...');

    // What pavix keeps for this origin as this document knows it, by
    // localStorage key: the values the document started with and the changes
    // made through window.pavix since (null: removed). localStorage holds the
    // same, but the web view may drop its copy of a change while another run
    // holds the web view's database; this never does.
    var known = new Map();
    var start = window.__pavixStoredData;
    delete window.__pavixStoredData;
    if (start instanceof Map) {
        start.forEach(function (value, key) { known.set(STORAGE_PREFIX + key, value); });
    }

    // Every pavix_ key this document knows of, and those in localStorage,
    // are removed.
    function forgetAll() {
        for (var i = 0; i < localStorage.length; i++) {
            var name = localStorage.key(i);
            if (name !== null && name.indexOf(STORAGE_PREFIX) === 0) known.set(name, null);
        }
        known.forEach(function (value, name) {
            localStorage.removeItem(name);
            known.set(name, null);
        });
    }

    var config = window.pavixConfig;
    if (config && config.reset) {
        try {
            // The tool clears the store as this document comes in.
            forgetAll();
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

    // The tool keeps the values for every run of the user: localStorage is
    // this run's copy, which the next document starts from anew. Without a
    // channel the copy is all there is, and says nothing of it.
    function tellStore(message) {
        if (!canPost()) return;
        window.ipc.postMessage(JSON.stringify(message));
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
                var name = STORAGE_PREFIX + key;
                // As localStorage keeps it: undefined becomes "undefined".
                var text = String(JSON.stringify(value));
                localStorage.setItem(name, text);
                known.set(name, text);
                tellStore({ _action: 'store-save', key: name.slice(STORAGE_PREFIX.length), value: text });
                return true;
            } catch (e) {
                console.error('Failed to save data:', e);
                return false;
            }
        },
        loadData: function (key, defaultValue) {
            try {
                var name = STORAGE_PREFIX + key;
                // A pavix_ key the page wrote to localStorage itself is read there.
                var stored = known.has(name) ? known.get(name) : localStorage.getItem(name);
                return stored ? JSON.parse(stored) : defaultValue;
            } catch (e) {
                console.error('Failed to load data:', e);
                return defaultValue;
            }
        },
        removeData: function (key) {
            try {
                var name = STORAGE_PREFIX + key;
                localStorage.removeItem(name);
                known.set(name, null);
                tellStore({ _action: 'store-remove', key: name.slice(STORAGE_PREFIX.length) });
                return true;
            } catch (e) {
                console.error('Failed to remove data:', e);
                return false;
            }
        },
        clearData: function () {
            try {
                forgetAll();
                tellStore({ _action: 'store-clear' });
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

    // Call id -> its entry. A Map: ids come and go with every call, which a
    // plain object handles far slower, and no id can hit an inherited member.
    var pendingCalls = new Map();
    var callCounter = 0;
    // Tables without a prototype, so that no id can hit an inherited member.
    var udpListeners = Object.create(null);
    // Stream id -> its callbacks and the events still waiting for them.
    var streams = Object.create(null);
    // While a connect is in flight, events of a stream whose id the page has
    // not been told yet may be its own: the tool starts reading a stream
    // before it answers the connect.
    var connectsInFlight = 0;
    // Text (in UTF-16 code units, about bytes for ASCII) or bytes (of a
    // binary stream) kept for one stream that has no data callback yet; past
    // it the stream is closed.
    var HELD_TEXT_LIMIT = 16 * 1024 * 1024;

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

    // The bytes of an ArrayBuffer or of any view on one (typed array,
    // DataView), exactly the part the view covers; null for anything else.
    function binaryBytes(data) {
        if (data instanceof ArrayBuffer) return new Uint8Array(data);
        if (ArrayBuffer.isView(data)) {
            return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
        }
        return null;
    }

    // One character per byte, as btoa and fetch's byte strings take them.
    function bytesAsCharacters(bytes) {
        var out = '';
        // Chunks keep the argument count of fromCharCode within engine limits.
        for (var i = 0; i < bytes.length; i += 0x8000) {
            out += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        }
        return out;
    }

    function isAscii(text) {
        return !/[^\x00-\x7f]/.test(text);
    }

    function toBase64(data) {
        // ASCII text is its own byte string.
        if (typeof data === 'string' && isAscii(data)) return btoa(data);
        return btoa(bytesAsCharacters(toBytes(data)));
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

    // Ids carry a random prefix of their document, so a reply still on its
    // way when the page reloads or navigates cannot settle a call of the next
    // document.
    var callPrefix = (function () {
        var bytes = crypto.getRandomValues(new Uint8Array(8));
        return Array.prototype.map.call(bytes, function (b) {
            return (b + 0x100).toString(16).slice(1);
        }).join('') + '-';
    })();

    // Runs a page callback; what it throws is reported as the page's own
    // uncaught error, and the replies and events after it still run.
    function invoke(callback, value) {
        try {
            callback(value);
        } catch (e) {
            setTimeout(function () { throw e; });
        }
    }

    // Every call has the same time limit, so calls run out of time in the
    // order they were made: one timer, armed for the oldest call still
    // waiting, serves them all. Settled calls leave this list lazily.
    var callsByAge = [];
    var oldestCall = 0;
    var expiryTimer = null;

    function armExpiry() {
        while (oldestCall < callsByAge.length && callsByAge[oldestCall].done) oldestCall += 1;
        if (oldestCall === callsByAge.length) {
            callsByAge = [];
            oldestCall = 0;
            return;
        }
        if (expiryTimer !== null) return;
        var wait = Math.max(0, callsByAge[oldestCall].deadline - performance.now());
        expiryTimer = setTimeout(expireCalls, wait);
    }

    function forgetCall(entry) {
        pendingCalls.delete(entry.id);
        entry.done = true;
    }

    function expireCalls() {
        expiryTimer = null;
        var now = performance.now();
        var expired = [];
        while (oldestCall < callsByAge.length) {
            var entry = callsByAge[oldestCall];
            if (!entry.done) {
                if (entry.deadline > now) break;
                forgetCall(entry);
                expired.push(entry);
            }
            oldestCall += 1;
        }
        armExpiry();
        // Only now: a page callback may make new calls.
        expired.forEach(function (entry) {
            if (entry.settled) entry.settled();
            var failure = new Error('pavix IPC timeout: ' + entry.action);
            failure[TIMED_OUT] = true;
            entry.reject(failure);
        });
    }

    // `accept` (optional) turns the tool's value into the promise's value at
    // the moment the reply runs, before anything else can; `settled`
    // (optional) runs once the call is over, whichever way.
    // `started` (optional) learns the call's id before the message goes.
    function callNative(action, params, accept, settled, started) {
        callCounter += 1;
        var id = callPrefix + callCounter;
        return new Promise(function (resolve, reject) {
            var entry = {
                id: id, action: action, resolve: resolve, reject: reject, accept: accept,
                settled: settled, deadline: performance.now() + NATIVE_CALL_TIMEOUT_MS, done: false
            };
            pendingCalls.set(id, entry);
            callsByAge.push(entry);
            armExpiry();
            // The parameters are the call's own object: it becomes the message.
            var message = params || {};
            message._action = action;
            message._cbid = id;
            if (started) started(id);
            safePostMessage(message);
        });
    }

    function takePendingCall(id) {
        var entry = pendingCalls.get(id);
        if (!entry) return null;
        forgetCall(entry);
        // Settled calls stay listed until one behind them is the oldest
        // still waiting: drop them once they are most of the list.
        if (callsByAge.length > 64 && callsByAge.length > 2 * pendingCalls.size) {
            callsByAge = callsByAge.slice(oldestCall).filter(function (e) { return !e.done; });
            oldestCall = 0;
        }
        return entry;
    }

    function resolveCall(id, value) {
        var entry = takePendingCall(id);
        if (!entry) return;
        var failure = null;
        if (entry.accept) {
            try {
                value = entry.accept(value);
            } catch (e) {
                failure = e;
            }
        }
        // After accept: a connect takes its stream before the events kept
        // for streams nobody has claimed are let go.
        if (entry.settled) entry.settled();
        if (failure) {
            entry.reject(failure);
        } else {
            entry.resolve(value);
        }
    }

    // reply: the response of a fetch that ended in an error status.
    function rejectCall(id, error, reply) {
        var entry = takePendingCall(id);
        if (!entry) return;
        if (entry.settled) entry.settled();
        var failure = new Error(error);
        if (reply !== undefined) failure[FETCH_REPLY] = reply;
        entry.reject(failure);
    }

    // Replies by script, as the tool sends the answers that must stay in
    // order with stream events, and as a service-mode caller may send them.
    window._nuvapiResolve = resolveCall;
    window._nuvapiReject = rejectCall;

    // A value in the form a reply script gives it: a fetch's response as
    // the Base64 of its JSON text.
    function scriptForm(value) {
        return value !== null && typeof value === 'object' ? toBase64(JSON.stringify(value)) : value;
    }

    // Answers that come back through the call's own message:
    // [1, id, value] or [0, id, error(, response)]. A call of this API is
    // settled at once. Any other id is a message the page posted itself,
    // answered as a reply script answers it: through window._nuvapiResolve
    // and window._nuvapiReject, with the values in their script form.
    document.addEventListener('pavix-reply', function (event) {
        var detail = event.detail;
        if (typeof detail !== 'string') return;
        var answer;
        if (detail.lastIndexOf('part\n', 0) === 0) {
            // A part of a held body, "part\n<id>\n<text>": sliced, not parsed,
            // so that the part is not copied once more.
            var idEnd = detail.indexOf('\n', 5);
            answer = [1, detail.slice(5, idEnd), detail.slice(idEnd + 1)];
        } else {
            answer = JSON.parse(detail);
        }
        var settled = answer[0] === 1, id = answer[1];
        if (pendingCalls.has(id)) {
            if (settled) resolveCall(id, answer[2]); else rejectCall(id, answer[2], answer[3]);
        } else if (settled) {
            // Only a page that replaced the function can want the answer:
            // the API's own would find no call and drop it.
            if (window._nuvapiResolve !== resolveCall) window._nuvapiResolve(id, scriptForm(answer[2]));
        } else if (window._nuvapiReject !== rejectCall) {
            window._nuvapiReject(id, answer[2],
                                 answer[3] === undefined ? undefined : scriptForm(answer[3]));
        }
    });

    window._nuvapiUdpReceive = function (listenId, b64data, host, port) {
        var listener = udpListeners[listenId];
        if (listener) listener(fromBase64(b64data), { host: host, port: port });
    };

    // Stream events wait, in arrival order, until the page has registered
    // the callback for them: a server that speaks first sends its greeting
    // before the page can have called onData. Data waits for onData and
    // holds back everything after it; an error waits only for onError; the
    // close comes after the data before it and forgets the callbacks.
    var SLOT_OF = { data: 'onData', error: 'onError', close: 'onClose' };

    function streamRecord(streamId) {
        var stream = streams[streamId];
        if (!stream) {
            stream = streams[streamId] = {
                onData: null, onError: null, onClose: null,
                held: [], heldText: 0, ours: false, ended: false, closed: false,
                overflowed: false
            };
        }
        return stream;
    }

    function deliverHeld(streamId, stream) {
        var i = 0;
        while (i < stream.held.length && streams[streamId] === stream) {
            var event = stream.held[i];
            var callback = stream[SLOT_OF[event.kind]];
            if (!callback) {
                // After an overflow the error and close may pass the data:
                // the error says what became of it.
                if (event.kind === 'data' && !stream.overflowed) break;
                i += 1;
                continue;
            }
            stream.held.splice(i, 1);
            if (event.kind === 'data') stream.heldText -= event.value.length;
            if (event.kind === 'close') {
                stream.onData = stream.onError = stream.onClose = null;
                stream.closed = true;
                if (stream.overflowed) stream.held = [];
            }
            invoke(callback, event.value);
        }
        if (stream.closed && stream.held.length === 0 && streams[streamId] === stream) {
            delete streams[streamId];
        }
    }

    // Too much text for a page that never reads it: the stream is closed
    // rather than let it fill the page's memory, and the page is told why.
    function overflow(streamId, stream) {
        safePostMessage({ _action: 'tcp-close', streamId: streamId });
        stream.held.push({
            kind: 'error',
            value: 'Stream ' + streamId + ' closed: more than ' + (HELD_TEXT_LIMIT >> 20) +
                ' MiB of data arrived before a data callback was registered'
        });
        stream.held.push({ kind: 'close', value: true });
        stream.ended = stream.overflowed = true;
    }

    function streamEvent(streamId, kind, value) {
        var stream = streams[streamId];
        if (!stream) {
            // Not a stream of this document (or one it closed), unless it
            // is the answer to a connect still in flight.
            if (connectsInFlight === 0) return;
            stream = streamRecord(streamId);
        }
        if (stream.ended) return;
        // The usual case, and a stream's busiest path: nothing kept, a reader.
        if (kind === 'data' && stream.onData && stream.held.length === 0) {
            invoke(stream.onData, value);
            return;
        }
        if (kind === 'data' && !stream.onData && stream.heldText + value.length > HELD_TEXT_LIMIT) {
            overflow(streamId, stream);
        } else {
            stream.held.push({ kind: kind, value: value });
            if (kind === 'data') stream.heldText += value.length;
            if (kind === 'close') stream.ended = true;
        }
        deliverHeld(streamId, stream);
    }

    function onStream(streamId, slot, callback) {
        var stream = streamRecord(streamId);
        stream.ours = true;
        stream[slot] = callback;
        // Once the code that registers the callbacks has run, so that a
        // close kept since before finds its callback too.
        queueMicrotask(function () {
            if (streams[streamId] === stream) deliverHeld(streamId, stream);
        });
    }

    function claimStream(streamId) {
        streamRecord(streamId).ours = true;
        return streamId;
    }

    function connectSettled() {
        connectsInFlight -= 1;
        if (connectsInFlight > 0) return;
        Object.keys(streams).forEach(function (streamId) {
            if (!streams[streamId].ours) delete streams[streamId];
        });
    }

    // A binary stream's data comes as Base64 and goes to the page as bytes.
    window._nuvapiTcpData = function (streamId, data, binary) {
        streamEvent(streamId, 'data', binary === true ? fromBase64(data) : data);
    };

    window._nuvapiTcpClose = function (streamId, hadError) {
        streamEvent(streamId, 'close', hadError);
    };

    window._nuvapiTcpError = function (streamId, message) {
        streamEvent(streamId, 'error', message);
    };

    function typeName(value) {
        if (value === null) return 'null';
        if (typeof value !== 'object') return typeof value;
        var maker = value.constructor;
        return maker && maker.name ? maker.name : 'object';
    }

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

    function hasHeader(plain, wanted) {
        return Object.keys(plain).some(function (name) { return name.toLowerCase() === wanted; });
    }

    function fetchMethod(method) {
        if (!method) return 'GET';
        var text = String(method);
        var upper = text.replace(/[a-z]+/g, function (part) { return part.toUpperCase(); });
        return NORMALISED_METHODS.indexOf(upper) >= 0 ? upper : text;
    }

    // Resolved as fetch resolves it, with the page's own URL as the base when
    // that is a web address. What does not parse goes as it is, and the tool
    // names what is wrong with it.
    function fetchUrl(input) {
        var text = String(input);
        var base = /^https?:$/.test(location.protocol) ? location.href : undefined;
        try {
            return new URL(text, base).href;
        } catch (e) {
            return text;
        }
    }

    // The bytes of a request body and the Content-Type it brings, as fetch
    // takes them; a promise of that for bodies only readable asynchronously
    // (Blob, File, FormData, streams). An array of byte values is sent as
    // those bytes.
    function fetchBody(body) {
        if (body === undefined || body === null) return { bytes: null, type: null };
        if (typeof body.then === 'function') return body.then(fetchBody);
        if (typeof body === 'string') {
            return { bytes: utf8Encoder.encode(body), type: 'text/plain;charset=UTF-8' };
        }
        if (body instanceof ArrayBuffer) return { bytes: new Uint8Array(body), type: null };
        if (ArrayBuffer.isView(body)) {
            return { bytes: new Uint8Array(body.buffer, body.byteOffset, body.byteLength), type: null };
        }
        if (Array.isArray(body)) return { bytes: toBytes(body), type: null };
        if (body instanceof FormData) return multipartBody(body);
        // The browser's own encoding: a URLSearchParams' form text, a Blob's
        // type, a stream's bytes.
        var wrapped = new Response(body);
        var type = wrapped.headers.get('content-type');
        return wrapped.arrayBuffer().then(function (buffer) {
            return { bytes: new Uint8Array(buffer), type: type };
        });
    }

    function joinBytes(pieces) {
        var total = pieces.reduce(function (sum, piece) { return sum + piece.length; }, 0);
        var out = new Uint8Array(total);
        var at = 0;
        pieces.forEach(function (piece) {
            out.set(piece, at);
            at += piece.length;
        });
        return out;
    }

    // A FormData as multipart/form-data, written here because the engine
    // cannot read back a form that holds files.
    function multipartBody(form) {
        var random = crypto.getRandomValues(new Uint8Array(12));
        var boundary = '----pavixFormBoundary' + Array.from(random, function (b) {
            return (b % 36).toString(36);
        }).join('');
        function quoted(text) {
            return text.replace(/\n/g, '%0A').replace(/\r/g, '%0D').replace(/"/g, '%22');
        }
        var entries = [];
        form.forEach(function (value, name) { entries.push([name, value]); });
        return Promise.all(entries.map(function (entry) {
            var value = entry[1];
            if (typeof value === 'string') {
                return utf8Encoder.encode(value.replace(/\r\n|\r|\n/g, '\r\n'));
            }
            return value.arrayBuffer().then(function (buffer) { return new Uint8Array(buffer); });
        })).then(function (contents) {
            var pieces = [];
            entries.forEach(function (entry, i) {
                var value = entry[1];
                var head = '--' + boundary + '\r\nContent-Disposition: form-data; name="' +
                    quoted(entry[0]) + '"';
                if (typeof value !== 'string') {
                    head += '; filename="' + quoted(value.name) + '"\r\nContent-Type: ' +
                        (value.type || 'application/octet-stream');
                }
                pieces.push(utf8Encoder.encode(head + '\r\n\r\n'), contents[i],
                            utf8Encoder.encode('\r\n'));
            });
            pieces.push(utf8Encoder.encode('--' + boundary + '--\r\n'));
            return { bytes: joinBytes(pieces), type: 'multipart/form-data; boundary=' + boundary };
        });
    }

    function whenReady(value, onValue, onError) {
        if (value && typeof value.then === 'function') {
            value.then(onValue).then(null, onError);
            return;
        }
        try {
            onValue(value);
        } catch (e) {
            onError(e);
        }
    }

    function abortReason(signal) {
        return signal.reason !== undefined ? signal.reason
            : new DOMException('The operation was aborted.', 'AbortError');
    }

    // Each byte of a UTF-8 text as one character: the byte strings in which
    // fetch gives header values and status texts.
    function byteString(text) {
        return isAscii(text) ? text : bytesAsCharacters(utf8Encoder.encode(text));
    }

    // The response as a message reply carries it, or the Base64 of its
    // JSON text as a reply script does.
    function parseReply(reply) {
        if (typeof reply !== 'string') return reply;
        // The UTF-8 bytes of the JSON text; decoding them as UTF-8 keeps
        // non-ASCII text intact.
        return JSON.parse(utf8Decoder.decode(fromBase64(reply)));
    }

    // url, redirected and clone() as a fetched Response has them; a
    // constructed one has no URL of its own.
    function asFetched(response, url, redirected) {
        return Object.defineProperties(response, {
            url: { value: url },
            redirected: { value: redirected },
            clone: {
                value: function () {
                    return asFetched(Response.prototype.clone.call(response), url, redirected);
                }
            }
        });
    }

    function toResponse(reply) {
        var headers = new Headers();
        function add(name, value) {
            try {
                headers.append(name, value);
            } catch (e) {
                // A name or value Headers refuses is left out, as fetch leaves it.
            }
        }
        Object.keys(reply.headers).forEach(function (name) {
            add(name, byteString(reply.headers[name]));
        });
        var raw = reply.headerBytes || {};
        Object.keys(raw).forEach(function (name) { add(name, atob(raw[name])); });
        var body = null;
        if (NULL_BODY_STATUSES.indexOf(reply.status) < 0) {
            if (reply.bodyBytes !== undefined) {
                body = reply.bodyBytes;
            } else if (reply.bodyBase64 !== undefined) {
                body = fromBase64(reply.bodyBase64);
            } else {
                // A text would bring a Content-Type of its own; bytes bring none.
                body = headers.has('content-type') ? reply.body : utf8Encoder.encode(reply.body);
            }
        }
        var response = new Response(body, {
            status: reply.status,
            statusText: byteString(reply.statusText).replace(/[^\t\x20-\x7e\x80-\xff]/g, ''),
            headers: headers
        });
        return asFetched(response, reply.url || '', reply.redirected === true);
    }

    // A large body waits in the tool and is read a part at a time: as a
    // whole in one answer it would cost several copies of itself on the
    // way, in the tool and in this page's process. Text parts are joined
    // into the body's text, as a small body's answer carries it; Base64
    // parts are decoded into one array of the body's length.
    function readHeldBody(reply, callId) {
        if (reply.bodyLength === undefined) return reply;
        var text = reply.bodyPartsAre === 'text';
        var pieces = [];
        var bytes = text ? null : new Uint8Array(reply.bodyLength);
        var filled = 0;
        function next() {
            if (pieces.length === reply.bodyParts) {
                if (text) reply.body = pieces.join(''); else reply.bodyBytes = bytes;
                return reply;
            }
            return callNative('http-body', { callId: callId }).then(function (part) {
                if (typeof part !== 'string' || part.length === 0) {
                    throw new Error('the response body ended early');
                }
                if (text) {
                    pieces.push(part);
                } else {
                    var decoded = fromBase64(part);
                    bytes.set(decoded.subarray(0, bytes.length - filled), filled);
                    filled += decoded.length;
                    pieces.push(null);
                }
                return next();
            });
        }
        return next();
    }

    // An error status still rejects with its text; the error also carries
    // the status and the server's response.
    function fetchFailure(error) {
        var reply = error[FETCH_REPLY];
        if (reply !== undefined) {
            delete error[FETCH_REPLY];
            var parsed = parseReply(reply);
            error.status = parsed.status;
            try {
                error.response = toResponse(parsed);
            } catch (e) {
                // A status no Response can hold (above 599): the text tells it.
            }
        }
        throw error;
    }

    function httpFetch(input, init) {
        init = init || {};
        var request = typeof Request === 'function' && input instanceof Request ? input : null;
        var signal = init.signal !== undefined ? init.signal : request && request.signal;
        var body = init.body;
        if (body === undefined && request && request.body !== null) body = request.blob();
        return new Promise(function (resolve, reject) {
            var callId = null;
            var settled = false;
            function finish(outcome, value) {
                if (settled) return;
                settled = true;
                if (signal) signal.removeEventListener('abort', onAbort);
                outcome(value);
            }
            function endTransfer() {
                if (callId === null) return;
                // The reply, should one still come, finds no call.
                takePendingCall(callId);
                safePostMessage({ _action: 'http-abort', callId: callId });
            }
            function onAbort() {
                endTransfer();
                finish(reject, abortReason(signal));
            }
            if (signal) {
                if (signal.aborted) return onAbort();
                signal.addEventListener('abort', onAbort);
            }
            whenReady(fetchBody(body), function (prepared) {
                if (settled) return;
                var headers = plainHeaders(init.headers !== undefined ? init.headers
                    : request && request.headers);
                if (prepared.type && !hasHeader(headers, 'content-type')) {
                    headers['Content-Type'] = prepared.type;
                }
                callNative('http-fetch', {
                    url: fetchUrl(request ? request.url : input),
                    method: fetchMethod(init.method || (request && request.method)),
                    headers: JSON.stringify(headers),
                    body: prepared.bytes && prepared.bytes.length ? toBase64(prepared.bytes) : '',
                    parts: '1'
                }, null, null, function (id) { callId = id; })
                    .then(function (reply) {
                        return readHeldBody(parseReply(reply), callId);
                    }, fetchFailure)
                    .then(toResponse)
                    .then(function (response) { finish(resolve, response); },
                          function (e) {
                              // A page that stopped waiting no longer holds the transfer open.
                              if (e[TIMED_OUT]) endTransfer();
                              finish(reject, e);
                          });
            }, function (e) { finish(reject, e); });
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
                connectsInFlight += 1;
                return callNative('tcp-connect', call, claimStream, connectSettled);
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
