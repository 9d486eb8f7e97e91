// Added to the development page by scripts/screenshot.sh: opens a
// conversation, sends a message, runs a sync and starts WhatsApp, as a person
// trying the demo would, then tells the script the page is ready to be shot.
(function () {
  'use strict';
  function $(id) { return document.getElementById(id); }
  function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
  async function until(check, ms, what) {
    var started = Date.now();
    while (!check()) {
      if (Date.now() - started > ms) throw new Error('timed out waiting for ' + what);
      await sleep(100);
    }
  }
  function report(body) {
    return fetch('/__report', { method: 'POST', body: JSON.stringify(body) });
  }
  (async function () {
    try {
      await until(function () { return document.querySelector('#conversations .conversation'); }, 60000,
                  'the conversations');
      // A one-to-one conversation with an attachment among its newest messages, if there is one.
      var people = Array.prototype.slice.call(document.querySelectorAll('#conversations .conversation'))
        .filter(function (c) { return !c.querySelector('.avatar.group'); });
      var chosen = people[0];
      for (var i = 0; i < Math.min(people.length, 8); i++) {
        people[i].click();
        await until(function () { return document.querySelector('#bubbles .bubble'); }, 20000, 'messages');
        chosen = people[i];
        if (document.querySelector('#bubbles .attachment')) break;
      }
      chosen.click();
      await until(function () { return document.querySelector('#bubbles .bubble'); }, 20000, 'messages');
      var before = document.querySelectorAll('#bubbles .bubble').length;
      $('compose-text').value = 'Sent from the development page 👋';
      $('compose-send').click();
      await until(function () { return document.querySelectorAll('#bubbles .bubble').length > before; },
                  20000, 'the sent message');
      $('sync-configure').click();
      await until(function () { return /^Sync configured/.test($('sync-answer').textContent); }, 10000,
                  'configure_sync');
      $('sync-run').click();
      await until(function () { return $('backend-status').dataset.conversations !== undefined; }, 120000,
                  'the backend rows');
      var row = document.querySelector('#backend-conversations tbody tr');
      if (row) row.click();
      $('wa-start').click();
      await until(function () { return !$('wa-qr').hidden && $('wa-qr-image').naturalWidth > 0; }, 30000,
                  'the QR code');
      await sleep(1500);  // the arrival highlight fades
      await report({ ready: true });
    } catch (e) {
      await report({ error: String(e && e.message ? e.message : e) });
    }
  })();
})();
