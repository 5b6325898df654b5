// Mirrors the document title into the window title.
// The leading semicolon ends a caller's script that lacks its own.
;(function () {
    var lastTitle = '';

    function update() {
        var title = document.title;
        if (!title || title === lastTitle) return;
        lastTitle = title;
        try {
            if (window.ipc && window.ipc.postMessage) {
                window.ipc.postMessage(JSON.stringify({ _action: 'setTitle', title: title }));
            }
        } catch (e) {
            console.error('[PAVIX] Failed to send the title:', e);
        }
    }

    if (document.readyState === 'loading') {
        document.addEventListener('DOMContentLoaded', update);
    } else {
        update();
    }
    var titleElement = document.querySelector('title');
    if (titleElement) new MutationObserver(update).observe(titleElement, { childList: true });
    // At document start there is usually no title element to observe yet.
    setInterval(update, 1000);
})();
