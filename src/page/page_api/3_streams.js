    // (page API, part 3) UDP listeners and TCP streams: their events wait
    // here until the page has registered its callbacks.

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

    // The tool answers a connect before its stream's first event: a stream
    // this document has no record of is another's (or one it closed).
    function streamEvent(streamId, kind, value) {
        var stream = streams[streamId];
        if (!stream || stream.ended) return;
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
        var stream = streams[streamId];
        if (!stream) return;
        stream[slot] = callback;
        // Once the code that registers the callbacks has run, so that a
        // close kept since before finds its callback too.
        queueMicrotask(function () {
            if (streams[streamId] === stream) deliverHeld(streamId, stream);
        });
    }

    function claimStream(streamId) {
        streams[streamId] = {
            onData: null, onError: null, onClose: null,
            held: [], heldText: 0, ended: false, closed: false, overflowed: false
        };
        return streamId;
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

