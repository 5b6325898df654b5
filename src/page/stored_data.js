// Runs first in every new document of the app, before the page API: makes
// localStorage hold the values pavix keeps for this origin (the tool appends
// the call with them), so that loadData stays synchronous and a page reading
// localStorage itself sees them too. Another run may have changed them since
// the web view last wrote its own copy.
(function (known, items) {
    'use strict';
    var PREFIX = 'pavix_';
    var kept = new Map(items);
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
        if (known) {
            // Removed by some run since: gone here too.
            others.forEach(function (name) { storage.removeItem(name); });
        } else if (window.ipc && window.ipc.postMessage) {
            // The first document since pavix kept values itself: what the
            // web view kept before goes into the store, where no run has
            // put a newer value.
            others.forEach(function (name) {
                window.ipc.postMessage(JSON.stringify({
                    _action: 'store-adopt', key: name.slice(PREFIX.length), value: storage.getItem(name)
                }));
            });
        }
        kept.forEach(function (value, key) {
            if (storage.getItem(PREFIX + key) !== value) storage.setItem(PREFIX + key, value);
        });

    } catch (e) {
        console.error('[PAVIX] Failed to load the stored data:', e);
    }
})
