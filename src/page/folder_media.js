// Folder mode: this web view's media player cannot read the tool's own
// scheme, so a video or sound from the folder fails to load. It then gets
// the same file as a blob, which plays and seeks; the page never sees the
// failure.
(function () {
    'use strict';
    if (location.protocol !== 'pavix:') return;
    var retried = new WeakSet();

    function retry(media, src) {
        if (retried.has(media)) return false;
        retried.add(media);
        fetch(src).then(function (response) {
            if (!response.ok) throw new Error(response.status + ' ' + src);
            return response.blob();
        }).then(function (blob) {
            media.src = URL.createObjectURL(blob);
        }).catch(function (e) {
            console.error('[PAVIX] media could not be loaded:', e);
        });
        return true;
    }

    // Media errors do not bubble; the capture phase sees them first.
    document.addEventListener('error', function (event) {
        var target = event.target;
        var media = target instanceof HTMLSourceElement ? target.parentNode : target;
        if (!(media instanceof HTMLMediaElement)) return;
        var src = target instanceof HTMLSourceElement ? target.src : media.currentSrc || media.src;
        if (typeof src !== 'string' || src.indexOf('pavix:') !== 0) return;
        if (retry(media, src)) event.stopImmediatePropagation();
    }, true);
})();
