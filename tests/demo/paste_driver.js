// Added to the development page by the demo test of `run.sh --backend`: it
// reports what the sync panel asks for, pastes a session token as a person
// would, configures the sync, reads the backend with it, and reports where
// the token went.
(function () {
  'use strict';
  var PASTED = 'pasted-session-token';
  function $(id) { return document.getElementById(id); }
  function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
  async function until(check, ms, what) {
    var started = Date.now();
    for (;;) {
      if (check()) return;
      if (Date.now() - started > ms) throw new Error('timed out waiting for ' + what);
      await sleep(50);
    }
  }
  function stored(storage) {
    var values = [];
    for (var i = 0; i < storage.length; i++) values.push(storage.getItem(storage.key(i)));
    return values;
  }

  var report = {};
  (async function () {
    try {
      await until(function () { return $('sync-url').value !== ''; }, 30000, 'the run settings');
      report.before = {
        token: $('sync-token').value,
        placeholder: $('sync-token').placeholder,
        noteShown: !$('sync-token-note').hidden,
        url: $('sync-url').value,
        user: $('sync-user').value
      };
      var field = $('sync-token');
      field.focus();
      field.value = PASTED;
      field.dispatchEvent(new Event('input', { bubbles: true }));
      $('sync-configure').click();
      await until(function () { return /\b(ok|error)\b/.test($('sync-answer').className); }, 20000,
                  'configure_sync');
      report.configured = $('sync-answer').textContent;
      $('sync-read').click();
      await until(function () {
        return $('backend-status').dataset.conversations !== undefined ||
               /error/.test($('backend-status').className);
      }, 20000, 'the backend read');
      report.read = $('backend-status').textContent;
      report.storage = stored(window.localStorage).concat(stored(window.sessionStorage));
      report.cookies = document.cookie;
    } catch (e) {
      report.error = String(e && e.message ? e.message : e);
    }
    await fetch('/__report', { method: 'POST', body: JSON.stringify(report) });
  })();
})();
