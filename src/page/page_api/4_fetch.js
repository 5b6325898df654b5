    // (page API, part 4) fetch for pages, over the tool's http-fetch call.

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

    // Collects a held body's parts: text while all are text; from the first
    // bytes on, bytes, written straight into one array of the body's length
    // when the tool knows it (no part is kept beside it), else kept as
    // pieces to join at the end. The tool gives a length only when it is the
    // length curl holds the body to, so the array is never too short.
    function bodyParts(knownLength) {
        var texts = [];
        var out = null;
        var filled = 0;
        var pieces = null;
        function written(done, length) {
            filled += done.written;
            if (done.read < length) throw new Error('the response body ran past its length');
        }
        function addText(text) {
            if (out) written(utf8Encoder.encodeInto(text, out.subarray(filled)), text.length);
            else pieces.push(utf8Encoder.encode(text));
        }
        function addBase64(data) {
            if (out) written(out.subarray(filled).setFromBase64(data), data.length);
            else pieces.push(fromBase64(data));
        }
        return {
            text: function (text) {
                if (texts) texts.push(text); else addText(text);
            },
            bytes: function (data) {
                if (texts) {
                    if (typeof knownLength === 'number' &&
                        typeof Uint8Array.prototype.setFromBase64 === 'function') {
                        out = new Uint8Array(knownLength);
                    } else {
                        pieces = [];
                    }
                    var before = texts;
                    texts = null;
                    before.forEach(addText);
                }
                addBase64(data);
            },
            // The body's text, or its bytes when any part was bytes.
            end: function (reply) {
                if (texts) reply.body = texts.join('');
                else reply.bodyBytes = out ? out.subarray(0, filled) : joinBytes(pieces);
                return reply;
            }
        };
    }

    // A large body is read from the tool a part at a time while it still
    // arrives: as a whole in one answer it would cost several copies of
    // itself on the way, in the tool and in this page's process. A part is
    // 't' and text or 'b' and the Base64 of bytes that are no text ('T' and
    // 'B' for the last part), or 'e' alone at the end.
    function readHeldBody(reply, callId) {
        if (reply.bodyHeld !== true) return reply;
        var parts = bodyParts(reply.bodyLength);
        function next() {
            return callNative('http-body', { callId: callId }).then(function (part) {
                var tag = typeof part === 'string' ? part.charAt(0) : '';
                if (tag === 'e') return parts.end(reply);
                if (tag === 't' || tag === 'T') {
                    parts.text(part.slice(1));
                } else if (tag === 'b' || tag === 'B') {
                    parts.bytes(part.slice(1));
                } else {
                    throw new Error('the response body ended early');
                }
                return tag === 'T' || tag === 'B' ? parts.end(reply) : next();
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
                var message = {
                    url: fetchUrl(request ? request.url : input),
                    method: fetchMethod(init.method || (request && request.method)),
                    headers: JSON.stringify(headers),
                    body: prepared.bytes && prepared.bytes.length ? toBase64(prepared.bytes) : '',
                    parts: '1'
                };
                // The run's cookies go along only when the page asks, as
                // fetch asks: a Request's default ('same-origin') does not.
                var credentials = init.credentials !== undefined ? init.credentials
                    : request && request.credentials;
                if (credentials === 'include') message.credentials = 'include';
                callNative('http-fetch', message, null, null, function (id) { callId = id; })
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

