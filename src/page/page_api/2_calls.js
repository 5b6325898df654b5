    // (page API, part 2) Native calls: their ids, one time limit for all,
    // the bytes they carry, and the answers that settle them.

    // Call id -> its entry. A Map: ids come and go with every call, which a
    // plain object handles far slower, and no id can hit an inherited member.
    var pendingCalls = new Map();
    var callCounter = 0;
    // Tables without a prototype, so that no id can hit an inherited member.
    var udpListeners = Object.create(null);
    // Stream id -> its callbacks and the events still waiting for them: only
    // the streams this document's connects opened. Stream ids are the run's,
    // so an event of an earlier document's stream (its script may run in
    // this document while a navigation is under way) finds none.
    var streams = Object.create(null);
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

