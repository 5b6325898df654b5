// pavix page API: storage, window control and native network calls.
// The files of this folder are joined at build time, in name order, into
// the one asset page_api.js: they are parts of one function and share its
// scope. This part: the constants, and storage (window.pavix).
(function () {
    'use strict';

    // How long a native call waits for the tool's reply before it is rejected.
    var NATIVE_CALL_TIMEOUT_MS = 30000;
    var UDP_EXCHANGE_DEFAULT_TIMEOUT_MS = 5000;
    var STORAGE_PREFIX = 'pavix_';
    // Statuses whose Response may not carry a body, not even an empty one.
    var NULL_BODY_STATUSES = [101, 103, 204, 205, 304];
    // The methods fetch writes in upper case whatever case the page used.
    var NORMALISED_METHODS = ['DELETE', 'GET', 'HEAD', 'OPTIONS', 'POST', 'PUT'];
    // Where a rejected fetch keeps the response that came with its error status.
    var FETCH_REPLY = Symbol('pavix fetch reply');
    // Marks the error of a call that got no answer in time.
    var TIMED_OUT = Symbol('pavix call timed out');

    console.log('[PAVIX] Initializing pavix API...');

    // What pavix keeps for this origin as this document knows it, by
    // localStorage key: the values the document started with and the changes
    // made through window.pavix since (null: removed). localStorage holds the
    // same, but the web view may drop its copy of a change while another run
    // holds the web view's database; this never does.
    var known = new Map();
    var start = window.__pavixStoredData;
    delete window.__pavixStoredData;
    if (start instanceof Map) {
        start.forEach(function (value, key) { known.set(STORAGE_PREFIX + key, value); });
    }

    // Storage's own methods: the page's calls of them go through the
    // watchers below.
    var pageStorage = null;
    try {
        pageStorage = window.localStorage;
    } catch (e) {
        // No storage for this document: nothing to watch.
    }
    var storageMethods = pageStorage ? Object.getPrototypeOf(pageStorage) : {};
    var setItem = storageMethods.setItem;
    var removeItem = storageMethods.removeItem;
    var clearItems = storageMethods.clear;

    // Every pavix_ key this document knows of, and those in localStorage,
    // are removed.
    function forgetAll() {
        for (var i = 0; i < localStorage.length; i++) {
            var name = localStorage.key(i);
            if (name !== null && name.indexOf(STORAGE_PREFIX) === 0) known.set(name, null);
        }
        known.forEach(function (value, name) {
            removeItem.call(localStorage, name);
            known.set(name, null);
        });
    }

    var config = window.pavixConfig;
    if (config && config.reset) {
        try {
            // The tool clears the store as this document comes in.
            forgetAll();
            clearItems.call(localStorage);
            console.log('[PAVIX] localStorage cleared due to -reset flag');
        } catch (e) {
            console.error('[PAVIX] Failed to clear localStorage:', e);
        }
    }

    var ipcAvailable = !!(window.ipc && window.ipc.postMessage);
    console.log('[PAVIX] IPC available:', ipcAvailable);

    function canPost() {
        return !!(window.ipc && window.ipc.postMessage);
    }

    // The tool keeps the values for every run of the user: localStorage is
    // this run's copy, which the next document starts from anew. Without a
    // channel the copy is all there is, and says nothing of it.
    function tellStore(message) {
        if (!canPost()) return;
        window.ipc.postMessage(JSON.stringify(message));
    }

    // A text the store is told of as it is, unless it holds a lone surrogate
    // (which is no Unicode text, and the tool's JSON reader refuses) or
    // starts with the mark: then the mark and the text with every surrogate
    // and backslash written as a backslash and four hex digits.
    // stored_data.js reads such texts back.
    var STORE_MARK = '\ufdd0';
    function storeText(text) {
        if (text.charAt(0) !== STORE_MARK && text.isWellFormed()) return text;
        return STORE_MARK + text.replace(/[\\\ud800-\udfff]/g, function (c) {
            return '\\' + ('000' + c.charCodeAt(0).toString(16)).slice(-4);
        });
    }

    function tellSaved(name, text) {
        known.set(name, text);
        tellStore({
            _action: 'store-save',
            key: storeText(name.slice(STORAGE_PREFIX.length)),
            value: storeText(text)
        });
    }

    function tellRemoved(name) {
        known.set(name, null);
        tellStore({ _action: 'store-remove', key: storeText(name.slice(STORAGE_PREFIX.length)) });
    }

    function isStoredName(name) {
        return String(name).indexOf(STORAGE_PREFIX) === 0;
    }

    // saveData is localStorage.setItem of 'pavix_' + key, and pages and
    // libraries written for it read and write such keys directly: what they
    // write through localStorage reaches the store as saveData's writes do.
    if (pageStorage) {
        storageMethods.setItem = function (name, value) {
            setItem.call(this, name, value);
            if (this === pageStorage && isStoredName(name)) tellSaved(String(name), String(value));
        };
        storageMethods.removeItem = function (name) {
            removeItem.call(this, name);
            if (this === pageStorage && isStoredName(name)) tellRemoved(String(name));
        };
        storageMethods.clear = function () {
            if (this !== pageStorage) return clearItems.call(this);
            forgetAll();
            clearItems.call(this);
            tellStore({ _action: 'store-clear' });
        };
        // A write that is no call (localStorage.pavix_x = …) is taken back
        // when the document goes.
        window.addEventListener('pagehide', function () {
            try {
                for (var i = 0; i < pageStorage.length; i++) {
                    var name = pageStorage.key(i);
                    if (name === null || !isStoredName(name)) continue;
                    var text = pageStorage.getItem(name);
                    if (known.get(name) !== text) tellSaved(name, text);
                }
                known.forEach(function (text, name) {
                    if (text !== null && pageStorage.getItem(name) === null) tellRemoved(name);
                });
            } catch (e) {
                // The document is going: nothing more to be done.
            }
        });
    }

    function safePostMessage(message) {
        if (!ipcAvailable) {
            console.error('pavix API: window.ipc not available');
            return false;
        }
        try {
            window.ipc.postMessage(JSON.stringify(message));
            return true;
        } catch (e) {
            console.error('pavix API error:', e);
            return false;
        }
    }

    window.pavix = {
        close: function (result) {
            try {
                window.close();
                return true;
            } catch (e) {
                console.error('window.close() failed:', e);
                return false;
            }
        },
        saveData: function (key, value) {
            try {
                var name = STORAGE_PREFIX + key;
                // As localStorage keeps it: undefined becomes "undefined".
                var text = String(JSON.stringify(value));
                setItem.call(localStorage, name, text);
                tellSaved(name, text);
                return true;
            } catch (e) {
                console.error('Failed to save data:', e);
                return false;
            }
        },
        loadData: function (key, defaultValue) {
            try {
                var name = STORAGE_PREFIX + key;
                // A pavix_ key the page wrote to localStorage itself is read there.
                var stored = known.has(name) ? known.get(name) : localStorage.getItem(name);
                return stored ? JSON.parse(stored) : defaultValue;
            } catch (e) {
                console.error('Failed to load data:', e);
                return defaultValue;
            }
        },
        removeData: function (key) {
            try {
                removeItem.call(localStorage, STORAGE_PREFIX + key);
                tellRemoved(STORAGE_PREFIX + key);
                return true;
            } catch (e) {
                console.error('Failed to remove data:', e);
                return false;
            }
        },
        clearData: function () {
            try {
                forgetAll();
                tellStore({ _action: 'store-clear' });
                return true;
            } catch (e) {
                console.error('Failed to clear data:', e);
                return false;
            }
        },
        isAvailable: function () {
            return true;
        }
    };
    console.log('[PAVIX] API initialized successfully! window.pavix =', window.pavix);

