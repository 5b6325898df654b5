// Runs in the tool's own script world at the start of the first document of
// an origin since pavix kept values itself: offers the store the pavix_ keys
// the web view kept before (the tool appends the call with the keys the
// store has, which keep the store's value). It posts straight to the tool,
// so the offer is made before any script of the page can end the run.
(function (stored) {
    'use strict';
    var PREFIX = 'pavix_';
    if (window !== window.top) return;
    // As the page API tells the store of a text (page_api/1_storage.js).
    var MARK = '\ufdd0';
    function storeText(text) {
        if (text.charAt(0) !== MARK && text.isWellFormed()) return text;
        return MARK + text.replace(/[\\\ud800-\udfff]/g, function (c) {
            return '\\' + ('000' + c.charCodeAt(0).toString(16)).slice(-4);
        });
    }
    try {
        var handler = window.webkit.messageHandlers.pavixipc;
        var has = new Set(stored);
        var storage = window.localStorage;
        for (var i = 0; i < storage.length; i++) {
            var name = storage.key(i);
            if (name === null || name.indexOf(PREFIX) !== 0) continue;
            var key = storeText(name.slice(PREFIX.length));
            if (has.has(key)) continue;
            var text = JSON.stringify({ _action: 'store-adopt', key: key,
                                        value: storeText(storage.getItem(name)) });
            var sent = handler.postMessage('T' + location.href + '\n' + text);
            if (sent && sent.catch) sent.catch(function () {});
        }
    } catch (e) {
        // Nothing to offer, or no way to: the values stay in the web view.
    }
})
