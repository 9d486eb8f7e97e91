// Development page: invoke any of the application's commands with editable
// arguments, and watch the WhatsApp events as they arrive.
(function () {
  'use strict';

  var COMMANDS = {
    get_imessage_conversations: {
      text: 'Reads iMessage conversations (limit: optional, 50 when absent or null).',
      args: { limit: 10 }
    },
    get_imessage_messages: {
      text: 'Reads the messages of one conversation (chatId required, limit optional).',
      args: { chatId: 'iMessage;-;+33612345678', limit: 20 }
    },
    send_message_imessage: {
      text: 'Sends an iMessage through the Messages application.',
      args: { to: '+33612345678', message: 'Hello from Keelhaven' }
    },
    start_whatsapp_sync: { text: 'Starts the WhatsApp bridge process.', args: {} },
    stop_whatsapp_sync: { text: 'Stops the WhatsApp bridge process.', args: {} },
    get_whatsapp_status: { text: 'Answers "running" or "stopped".', args: {} },
    send_whatsapp_message: {
      text: 'Sends a WhatsApp message through the running bridge.',
      args: { to: '33612345678@s.whatsapp.net', message: 'Hello from Keelhaven' }
    },
    configure_sync: {
      text: 'Stores the backend address, key and user id for cloud sync.',
      args: { supabaseUrl: 'http://127.0.0.1:54321', supabaseKey: 'anon-key',
              userId: '00000000-0000-0000-0000-000000000001' }
    },
    run_sync: { text: 'Uploads conversations and messages (asynchronous).', args: {} },
    mark_sync_offline: { text: 'Marks the iMessage sync status offline (asynchronous).', args: {} }
  };
  var EVENTS = ['whatsapp-qr', 'whatsapp-status', 'whatsapp-new-message', 'whatsapp-sync-done',
                'whatsapp-error'];

  var select = document.getElementById('command');
  var argsBox = document.getElementById('args');
  var description = document.getElementById('description');
  var answer = document.getElementById('answer');
  var elapsed = document.getElementById('elapsed');
  var invokeButton = document.getElementById('invoke');
  var log = document.getElementById('event-log');
  var listening = document.getElementById('listening');

  Object.keys(COMMANDS).forEach(function (name) {
    var option = document.createElement('option');
    option.value = option.textContent = name;
    select.appendChild(option);
  });

  function showExample() {
    var entry = COMMANDS[select.value];
    description.textContent = entry.text;
    argsBox.value = JSON.stringify(entry.args, null, 2);
  }

  function show(kind, value) {
    answer.className = kind;
    answer.textContent = typeof value === 'string' && kind === 'error'
      ? value : JSON.stringify(value, null, 2);
  }

  function api() {
    if (!window.keelhaven) {
      show('error', 'window.keelhaven is missing: open this page in the Keelhaven window.');
      return null;
    }
    return window.keelhaven;
  }

  select.addEventListener('change', showExample);
  document.getElementById('reset').addEventListener('click', showExample);
  document.getElementById('clear').addEventListener('click', function () { log.textContent = ''; });

  invokeButton.addEventListener('click', function () {
    var k = api();
    if (!k) return;
    var args;
    try {
      args = argsBox.value.trim() === '' ? {} : JSON.parse(argsBox.value);
    } catch (e) {
      show('error', 'The arguments are not valid JSON: ' + e.message);
      return;
    }
    var command = select.value;
    var started = performance.now();
    invokeButton.disabled = true;
    answer.className = 'idle';
    answer.textContent = 'Waiting for ' + command + '…';
    k.invoke(command, args).then(function (value) {
      show('ok', value);
    }, function (error) {
      show('error', error);
    }).then(function () {
      invokeButton.disabled = false;
      elapsed.textContent = (performance.now() - started).toFixed(1) + ' ms';
    });
  });

  function addEvent(event) {
    var item = document.createElement('li');
    var name = document.createElement('span');
    name.className = 'name';
    name.textContent = event.event;
    var time = document.createElement('span');
    time.className = 'time';
    time.textContent = new Date().toLocaleTimeString();
    var body = document.createElement('pre');
    var payload = event.payload;
    // A QR code arrives as a text: show it as it is.
    body.textContent = typeof payload === 'string' ? payload : JSON.stringify(payload, null, 2);
    item.appendChild(name);
    item.appendChild(time);
    item.appendChild(body);
    log.insertBefore(item, log.firstChild);
  }

  showExample();
  var k = window.keelhaven;
  if (!k) {
    show('error', 'window.keelhaven is missing: open this page in the Keelhaven window.');
    return;
  }
  k.app.info().then(function (info) {
    document.getElementById('info').textContent = info.name + ' ' + info.version + ' (' +
        info.identifier + ')';
  }, function (error) {
    document.getElementById('info').textContent = 'error: ' + error;
  });
  Promise.all(EVENTS.map(function (name) { return k.listen(name, addEvent); })).then(function () {
    listening.textContent = 'listening for ' + EVENTS.join(', ');
  }, function (error) {
    listening.textContent = 'cannot listen: ' + error;
  });
})();
