// Folder mode: this web view's media player cannot read the tool's own
// scheme, so a video or sound from the folder fails to load. It then gets
// the same file as a blob, which plays and seeks; the page never sees the
// failure.
(function () {
    'use strict';
    if (location.protocol !== 'pavix:') return;
    // Media element -> the file last fetched for it. A file is fetched once;
    // a new file set on the element (the next track) gets a fetch of its
    // own. Once one <source> child is replaced, the others of the same
    // element are left alone.
    var retried = new WeakMap();
    // Media element -> the blob URL it plays. A playlist would otherwise keep
    // every track it ever played in memory: a copy goes as soon as the
    // element starts loading anything else.
    var copies = new WeakMap();

    function release(media) {
        var copy = copies.get(media);
        if (copy === undefined) return;
        copies.delete(media);
        URL.revokeObjectURL(copy);
    }

    function retry(media, src, fromSource) {
        var last = retried.get(media);
        if (last === src || (fromSource && last !== undefined)) return false;
        retried.set(media, src);
        fetch(src).then(function (response) {
            if (!response.ok) throw new Error(response.status + ' ' + src);
            return response.blob();
        }).then(function (blob) {
            release(media);
            var copy = URL.createObjectURL(blob);
            copies.set(media, copy);
            media.src = copy;
        }).catch(function (e) {
            console.error('[PAVIX] media could not be loaded:', e);
        });
        return true;
    }

    document.addEventListener('loadstart', function (event) {
        var media = event.target;
        if (media instanceof HTMLMediaElement && media.currentSrc !== copies.get(media)) {
            release(media);
        }
    }, true);

    // Media errors do not bubble; the capture phase sees them first.
    document.addEventListener('error', function (event) {
        var target = event.target;
        var media = target instanceof HTMLSourceElement ? target.parentNode : target;
        if (!(media instanceof HTMLMediaElement)) return;
        var src = target instanceof HTMLSourceElement ? target.src : media.currentSrc || media.src;
        if (typeof src !== 'string' || src.indexOf('pavix:') !== 0) return;
        if (retry(media, src, target !== media)) event.stopImmediatePropagation();
    }, true);
})();
