// Asks for the developer tools by sending the page a synthetic F12 press.
// The leading semicolon ends a caller's script that lacks its own.
;(function () {
    function pressF12() {
        document.dispatchEvent(new KeyboardEvent('keydown', {
            key: 'F12',
            code: 'F12',
            keyCode: 123,
            which: 123,
            bubbles: true,
            cancelable: true
        }));
    }

    function pressSoon() {
        setTimeout(pressF12, 100);
    }

    if (document.readyState === 'loading') {
        document.addEventListener('DOMContentLoaded', pressSoon);
    } else {
        pressSoon();
    }
})();
