// Added to the development page by the demo test (through run.sh and
// serve_frontend.mjs --inject). It uses the page as a person would, by its
// controls, and posts what the page showed to /__report.
(function () {
  'use strict';
  var k = window.keelhaven;
  function $(id) { return document.getElementById(id); }
  function all(selector) { return Array.prototype.slice.call(document.querySelectorAll(selector)); }
  function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
  async function until(check, ms, what) {
    var started = Date.now();
    for (;;) {
      var value = check();
      if (value) return value;
      if (Date.now() - started > ms) throw new Error('timed out waiting for ' + what);
      await sleep(50);
    }
  }
  function textOf(node, selector) {
    var found = node.querySelector(selector);
    return found ? found.textContent : null;
  }

  var report = {};
  var events = {
    'imessage-new-message': [], 'imessage-sync-progress': [], 'whatsapp-qr': [], 'whatsapp-status': []
  };

  function conversationsShown() {
    return all('#conversations .conversation').map(function (item) {
      return {
        chatId: item.dataset.chatId,
        name: textOf(item, '.name'),
        preview: textOf(item, '.preview'),
        badge: textOf(item, '.badge'),
        participants: textOf(item, '.participants'),
        group: item.querySelector('.avatar.group') !== null
      };
    });
  }

  function bubblesShown() {
    return all('#bubbles .bubble').map(function (b) {
      return {
        id: b.dataset.messageId,
        mine: b.classList.contains('mine'),
        text: textOf(b, '.text'),
        attachment: textOf(b, '.attachment'),
        arrived: b.classList.contains('arrived')
      };
    });
  }

  async function conversationsAndThread() {
    await until(function () { return all('#conversations .conversation').length > 0; }, 60000,
                'the conversation list');
    report.setup = $('setup').textContent;
    report.demoNoteShown = !$('demo-send-note').hidden;
    report.conversations = conversationsShown();
    // A one-to-one conversation, opened by a click.
    var item = all('#conversations .conversation').filter(function (c) {
      return c.querySelector('.avatar.group') === null;
    })[0];
    if (!item) throw new Error('no one-to-one conversation is listed');
    var chatId = item.dataset.chatId;
    item.click();
    await until(function () {
      return $('thread-detail').textContent.indexOf(chatId) === 0 && all('#bubbles .bubble').length > 0;
    }, 20000, 'the messages of ' + chatId);
    report.thread = { chatId: chatId, bubbles: bubblesShown() };
  }

  async function sendFromThePage() {
    var chatId = report.thread.chatId;
    var text = 'Demo "quoted" \\ back\\"slash ✓ ' + Date.now();
    $('compose-text').value = text;
    $('compose-send').click();
    var event = await until(function () {
      return events['imessage-new-message'].filter(function (p) {
        return p.chatId === chatId && p.message.content === text;
      })[0];
    }, 20000, 'the imessage-new-message event of the sent message');
    await until(function () {
      var shown = bubblesShown();
      return shown.length && shown[shown.length - 1].text === text;
    }, 5000, 'the sent message in its conversation');
    var first = conversationsShown()[0];
    report.sent = {
      text: text,
      event: event,
      lastBubble: bubblesShown().pop(),
      sendStatus: $('send-status').textContent,
      firstConversation: first
    };
    report.conversationsAfterSend = conversationsShown();
  }

  async function consoleExample() {
    var select = $('command');
    select.value = 'get_imessage_messages';
    select.dispatchEvent(new Event('change'));
    report.consoleExample = JSON.parse($('args').value);
    $('invoke').click();
    await until(function () { return /\b(ok|error)\b/.test($('answer').className); }, 20000,
                'the console answer');
    var answer = $('answer');
    report.consoleAnswer = {
      ok: answer.classList.contains('ok'),
      count: answer.classList.contains('ok') ? JSON.parse(answer.textContent).length : null,
      elapsed: $('elapsed').textContent
    };
  }

  async function sync() {
    report.syncFields = {
      url: $('sync-url').value, key: $('sync-key').value !== '', user: $('sync-user').value,
      token: $('sync-token').value !== ''
    };
    $('sync-configure').click();
    await until(function () { return /^Sync configured/.test($('sync-answer').textContent); }, 10000,
                'configure_sync');
    $('sync-run').click();
    await until(function () { return /^(Synced|Sync|Supabase|HTTP)/.test($('sync-answer').textContent) &&
                                     !/^Syncing/.test($('sync-answer').textContent); },
                120000, 'the answer of run_sync');
    report.syncAnswer = $('sync-answer').textContent;
    var status = $('backend-status');
    await until(function () { return status.dataset.conversations !== undefined || /error/.test(status.className); },
                30000, 'the backend rows');
    var bar = $('sync-progress');
    report.progress = {
      events: events['imessage-sync-progress'],
      value: bar.value, max: bar.max, phase: bar.dataset.phase || null,
      label: $('sync-progress-label').textContent
    };
    report.backend = {
      status: status.textContent,
      conversations: Number(status.dataset.conversations),
      messages: Number(status.dataset.messages),
      online: $('status-record').dataset.online,
      totalConversations: $('status-record').dataset.totalConversations,
      rows: all('#backend-conversations tbody tr').map(function (tr) {
        return { name: textOf(tr, '.name'), detail: textOf(tr, '.detail') };
      })
    };
    var firstRow = document.querySelector('#backend-conversations tbody tr');
    if (firstRow) {
      firstRow.click();
      await until(function () { return all('#backend-messages li').length > 0; }, 10000,
                  'the message rows of a conversation');
      report.backend.firstRowMessages = all('#backend-messages li').length;
    }
  }

  async function whatsapp() {
    $('wa-start').click();
    var image = $('wa-qr-image');
    await until(function () {
      return !$('wa-qr').hidden && image.complete && image.naturalWidth > 0 &&
             /^data:image\/png/.test(image.src || '');
    }, 30000, 'the QR code image');
    var canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    var context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    var pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
    var binary = '';
    for (var i = 0; i < pixels.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, pixels.subarray(i, i + 0x8000));
    }
    report.qr = {
      events: events['whatsapp-qr'],
      width: canvas.width,
      height: canvas.height,
      rgba: btoa(binary)
    };
    report.whatsappStatusShown = $('wa-status').textContent;
    $('wa-stop').click();
    await until(function () { return $('wa-answer').textContent === 'WhatsApp sync stopped'; }, 10000,
                'stop_whatsapp_sync');
    report.whatsappStatuses = events['whatsapp-status'];
    report.qrHiddenAfterStop = $('wa-qr').hidden;
  }

  (async function () {
    try {
      if (!k) throw new Error('window.keelhaven is missing');
      await Promise.all(Object.keys(events).map(function (name) {
        return k.listen(name, function (e) { events[name].push(e.payload); });
      }));
      await conversationsAndThread();
      await sendFromThePage();
      await consoleExample();
      await sync();
      await whatsapp();
    } catch (e) {
      report.error = String(e && e.message ? e.message : e);
    }
    await fetch('/__report', { method: 'POST', body: JSON.stringify(report) });
  })();
})();
