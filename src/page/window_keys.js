// The keys that control the window, in every page pavix shows: the first
// listener the page can have, in the capture phase on the window and added
// before any script of the page runs, so that no handler of the page sees
// these keys first and swallows them.
// An expression: the page that uses it calls it with `callerContent`, true
// in the caller's own content (URL and folder mode), false in the message
// page, and `service`, true in service mode. In the caller's content, Escape
// with escapeCloses off is the page's own (an editor's find box, a modal,
// vim in a terminal): it goes on to the page's handlers, and one the page
// leaves unhandled comes back to the window, which then only leaves
// fullscreen. In service mode it is sent on as well, with canClose false and
// once per press, so that the caller hears of it. The message page keeps
// it, and without a channel to the tool toggles its own HTML fullscreen on
// F11.
(function (callerContent, service) {
    'use strict';

    function canPost() {
        return !!(window.ipc && window.ipc.postMessage);
    }

    function log() {
        if (callerContent) console.log.apply(console, arguments);
    }

    function toggleOwnFullscreen() {
        if (!document.fullscreenElement) {
            var request = document.documentElement.requestFullscreen();
            if (request) {
                request.catch(function (e) {
                    console.warn('HTML5 fullscreen failed:', e);
                });
            }
        } else {
            document.exitFullscreen();
        }
    }

    function handleF11(event) {
        log('[PAVIX] F11 key detected - toggling fullscreen via IPC');
        try {
            event.preventDefault();
            event.stopImmediatePropagation();
            if (canPost()) {
                window.ipc.postMessage(JSON.stringify({ _action: 'toggleFullscreen' }));
            } else if (callerContent) {
                console.warn('[PAVIX] IPC not available for fullscreen toggle');
            } else {
                toggleOwnFullscreen();
            }
        } catch (e) {
            if (callerContent) {
                console.error('[PAVIX] Failed to toggle fullscreen:', e);
            } else {
                console.error('F11 fullscreen toggle failed:', e);
            }
        }
    }

    function handleEscape(event) {
        var settings = window.pavixConfig;
        var canClose = !(settings && settings.escapeCloses === false);
        var pagesOwn = callerContent && !canClose;
        if (pagesOwn && (!service || event.repeat)) return;
        log('[PAVIX] Escape key detected - checking fullscreen state');
        try {
            if (!pagesOwn) {
                event.preventDefault();
                event.stopImmediatePropagation();
            }
            log('[PAVIX] escapeCloses:', canClose);
            if (canPost()) {
                window.ipc.postMessage(JSON.stringify({ _action: 'escape', canClose: canClose }));
            } else {
                console.warn('[PAVIX] IPC not available for escape');
            }
        } catch (e) {
            console.error('[PAVIX] Failed to handle escape:', e);
        }
    }

    window.addEventListener('keydown', function (event) {
        if (event.key === 'F11') {
            handleF11(event);
        } else if (event.key === 'Escape') {
            handleEscape(event);
        }
    }, true);
})
