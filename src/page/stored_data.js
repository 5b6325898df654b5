// Runs first in every new document of the app, before the page API: makes
// localStorage hold the values pavix keeps for this origin (the tool appends
// the call with them), so that loadData stays synchronous and a page reading
// localStorage itself sees them too. Another run may have changed them since
// the web view last wrote its own copy.
(function (known, items) {
    'use strict';
    var PREFIX = 'pavix_';
    // A text the page API marked (a lone surrogate in it): back as it was.
    var MARK = '\ufdd0';
    function pageText(text) {
        if (text.charAt(0) !== MARK) return text;
        return text.slice(1).replace(/\\([0-9a-f]{4})/g, function (all, hex) {
            return String.fromCharCode(parseInt(hex, 16));
        });
    }
    var kept = new Map(items.map(function (item) {
        return [pageText(item[0]), pageText(item[1])];
    }));
    // For the page API, which runs next and takes them away before any
    // script of the page runs.
    Object.defineProperty(window, '__pavixStoredData', { value: kept, configurable: true });
    try {
        var storage = window.localStorage;
        var others = [];
        for (var i = 0; i < storage.length; i++) {
            var name = storage.key(i);
            if (name !== null && name.indexOf(PREFIX) === 0 && !kept.has(name.slice(PREFIX.length))) {
                others.push(name);
            }
        }
        // Removed by some run since: gone here too. (In the first document
        // since pavix kept values itself they are what the web view kept
        // before, and go to the store instead: stored_data_adopt.js.)
        if (known) others.forEach(function (name) { storage.removeItem(name); });
        kept.forEach(function (value, key) {
            if (storage.getItem(PREFIX + key) !== value) storage.setItem(PREFIX + key, value);
        });
    } catch (e) {
        console.error('[PAVIX] Failed to load the stored data:', e);
    }
})
