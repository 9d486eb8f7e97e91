// Development page: shows what the application does with the native powers it
// lends the page (iMessage conversations updated live, cloud sync and what
// reached the backend, the WhatsApp bridge with its QR code), and keeps a
// console that invokes any command with editable arguments.
//
// Settings come from /demo-config.json when scripts/run.sh serves one
// ({supabaseUrl, supabaseKey, userId, accessToken, demo, home, backendProxy});
// without it every panel is filled in by hand. A session token is served only
// for the local backend's demo user; any other is pasted into the sync panel
// and kept in this page's memory (the field), never in storage.
(function () {
  'use strict';

  var CONVERSATION_LIMIT = 50;
  var MESSAGE_LIMIT = 50;
  var BACKEND_MESSAGES_SHOWN = 20;

  function $(id) { return document.getElementById(id); }

  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  function api() { return window.keelhaven || null; }

  function invoke(command, args) {
    var k = api();
    if (!k) return Promise.reject('window.keelhaven is missing: open this page in the Keelhaven window.');
    return k.invoke(command, args);
  }

  // ---- times ---------------------------------------------------------------

  function parseTime(text) {
    var time = text ? Date.parse(text) : NaN;
    return isNaN(time) ? null : new Date(time);
  }

  // "14:07" today, "Mon 14:07" this week, "5 Mar" this year, else "5 Mar 2023".
  function shortTime(text) {
    var date = parseTime(text);
    if (!date) return '';
    var now = new Date();
    var hm = date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    if (date.toDateString() === now.toDateString()) return hm;
    if (now - date < 6 * 24 * 3600 * 1000 && now > date) {
      return date.toLocaleDateString([], { weekday: 'short' }) + ' ' + hm;
    }
    var options = { day: 'numeric', month: 'short' };
    if (date.getFullYear() !== now.getFullYear()) options.year = 'numeric';
    return date.toLocaleDateString([], options);
  }

  function basename(path) {
    if (!path) return '';
    var parts = String(path).split('/');
    return parts[parts.length - 1];
  }

  // ---- settings ------------------------------------------------------------

  var config = null;

  function loadConfig() {
    return fetch('/demo-config.json', { cache: 'no-store' }).then(function (response) {
      if (!response.ok) return null;
      return response.json();
    }).catch(function () { return null; });
  }

  function showSetup() {
    var setup = $('setup');
    if (!config) {
      setup.textContent = 'No run settings served (/demo-config.json): fill in the backend ' +
          'settings by hand. The conversations come from $HOME/Library/Messages/chat.db.';
      $('sync-source').textContent = 'settings typed in by hand';
      return;
    }
    var parts = [];
    parts.push(config.demo ? 'Demo Messages store' : 'Messages store');
    if (config.home) parts[0] += ' in ' + config.home;
    if (config.supabaseUrl) {
      parts.push((config.backend === 'local' ? 'local backend at ' : 'backend at ') + config.supabaseUrl);
    }
    setup.textContent = parts.join(' · ');
    $('sync-source').textContent = 'prefilled from the run settings';
    $('demo-send-note').hidden = !config.demo;
    $('sync-url').value = config.supabaseUrl || '';
    $('sync-key').value = config.supabaseKey || '';
    $('sync-user').value = config.userId || '';
    $('sync-token').value = config.accessToken || '';
    if (config.supabaseUrl && !config.accessToken) {
      $('sync-token').placeholder = 'paste the session token';
      $('sync-token-note').hidden = false;
    }
  }

  function syncSettings() {
    var token = $('sync-token').value.trim();
    return {
      supabaseUrl: $('sync-url').value.trim(),
      supabaseKey: $('sync-key').value.trim(),
      userId: $('sync-user').value.trim(),
      accessToken: token === '' ? null : token
    };
  }

  // ---- iMessage conversations and messages ---------------------------------

  var conversations = [];    // as the reader answers, newest first; updated live
  var selected = null;       // chat_id of the open conversation
  var thread = [];           // its messages, oldest first
  var threadLoad = 0;        // number of the latest thread read, to drop stale answers
  var liveCount = 0;

  function conversationName(c) {
    if (c.name) return c.name;
    if (c.display_name) return c.display_name;
    if (c.is_group && c.participants && c.participants.length) return c.participants.join(', ');
    return c.chat_id;
  }

  // Each member by the Contacts name, else the address.
  function memberNames(c) {
    var names = c.participant_names || [];
    return (c.participants || []).map(function (p, i) { return names[i] || p; });
  }

  // "CM" for "Camille Martin"; the last two digits for a bare number.
  function initials(name) {
    if (!/\p{L}/u.test(name)) {
      var digits = name.replace(/\D/g, '');
      return digits ? digits.slice(-2) : '#';
    }
    return name.replace(/[^\p{L}\p{N} ]/gu, ' ').trim().split(/\s+/)
      .map(function (word) { return word.charAt(0); }).join('').slice(0, 2).toUpperCase();
  }

  function preview(c) {
    if (c.last_message) return c.last_message.replace(/\uFFFC/g, '📎').replace(/\s+/g, ' ');
    if (c.last_message_at) return 'Attachment';
    return 'No messages';
  }

  function renderConversations() {
    var list = $('conversations');
    list.textContent = '';
    conversations.forEach(function (c) {
      var item = element('li', 'conversation' + (c.chat_id === selected ? ' selected' : ''));
      item.dataset.chatId = c.chat_id;
      item.tabIndex = 0;
      var name = conversationName(c);
      item.appendChild(element('span', 'avatar' + (c.is_group ? ' group' : ''), initials(name)));
      var body = element('div', 'conversation-body');
      var top = element('div', 'conversation-top');
      top.appendChild(element('span', 'name', name));
      top.appendChild(element('span', 'time', shortTime(c.last_message_at)));
      body.appendChild(top);
      var bottom = element('div', 'conversation-bottom');
      bottom.appendChild(element('span', 'preview', preview(c)));
      if (c.unread_count > 0) bottom.appendChild(element('span', 'badge', String(c.unread_count)));
      body.appendChild(bottom);
      if (c.is_group) {
        var people = memberNames(c);
        body.appendChild(element('div', 'participants',
            people.length ? people.length + ' people: ' + people.join(', ') : 'group'));
      }
      item.appendChild(body);
      item.addEventListener('click', function () { selectConversation(c.chat_id); });
      item.addEventListener('keydown', function (e) {
        if (e.key === 'Enter') selectConversation(c.chat_id);
      });
      list.appendChild(item);
    });
  }

  function loadConversations() {
    var status = $('conversations-status');
    status.textContent = 'Loading conversations…';
    return invoke('get_imessage_conversations', { limit: CONVERSATION_LIMIT }).then(function (list) {
      conversations = list;
      status.textContent = list.length === 0 ? 'No conversations in this Messages store.'
          : list.length + ' conversations';
      status.className = 'note';
      renderConversations();
      updateConsoleExample();
      if (selected === null && list.length > 0) selectConversation(list[0].chat_id);
    }, function (error) {
      conversations = [];
      renderConversations();
      status.className = 'note error';
      status.textContent = error + (/chat\.db/.test(String(error))
          ? ' — run scripts/run.sh for the demo store, or point HOME at a copy of a Messages store.'
          : '');
    });
  }

  // Bursts of messages to unknown conversations cause one read.
  var reloadTimer = null;
  function reloadConversationsSoon() {
    if (reloadTimer !== null) return;
    reloadTimer = setTimeout(function () {
      reloadTimer = null;
      loadConversations();
    }, 300);
  }

  function findConversation(chatId) {
    for (var i = 0; i < conversations.length; i++) {
      if (conversations[i].chat_id === chatId) return conversations[i];
    }
    return null;
  }

  // The kind of a file by its MIME type, as the reader decides content_type.
  function kindOf(mime) {
    var prefix = typeof mime === 'string' ? mime.slice(0, 6) : '';
    if (prefix === 'image/') return 'image';
    if (prefix === 'video/') return 'video';
    if (prefix === 'audio/') return 'audio';
    return 'file';
  }

  // One label per attachment: "image · IMG_4021.HEIC", "audio message", ...
  function attachmentLabels(m) {
    var list = m.attachments || [];
    if (list.length === 0) {
      if (!m.has_attachment || ['image', 'video', 'audio', 'file'].indexOf(m.content_type) < 0) return [];
      var only = m.content_type;
      var name = basename(m.attachment_path) || m.attachment_mime;
      return [name ? only + ' · ' + name : only];
    }
    return list.map(function (a, i) {
      var label = i === 0 && m.has_attachment ? m.content_type : kindOf(a.mime);
      if (a.is_audio) label += ' · audio message';
      if (a.is_sticker) label += ' · sticker';
      var name = a.name || basename(a.path) || a.mime;
      if (name) label += ' · ' + name;
      return label;
    });
  }

  var TAPBACKS = {
    love: '\u2764\ufe0f', like: '\ud83d\udc4d', dislike: '\ud83d\udc4e', laugh: '\ud83d\ude02',
    emphasize: '\u203c\ufe0f', question: '\u2753', sticker: '\ud83c\udff7\ufe0f'
  };

  // The reactions as badges: one per kind (or emoji), with a count when
  // several people gave it; the title says who.
  function reactionBadges(m) {
    var groups = [];
    var byKey = {};
    (m.reactions || []).forEach(function (r) {
      var symbol = r.type === 'emoji' ? (r.emoji || '?') : (TAPBACKS[r.type] || r.type);
      var group = byKey[symbol];
      if (!group) {
        group = byKey[symbol] = { symbol: symbol, type: r.type, who: [] };
        groups.push(group);
      }
      group.who.push(r.is_from_me ? 'you' : (r.sender || 'someone'));
    });
    if (groups.length === 0) return null;
    var box = element('span', 'reactions');
    groups.forEach(function (g) {
      var badge = element('span', 'reaction', g.symbol + (g.who.length > 1 ? ' ' + g.who.length : ''));
      badge.dataset.type = g.type;
      badge.title = g.type + ': ' + g.who.join(', ');
      box.appendChild(badge);
    });
    return box;
  }

  function findInThread(id) {
    for (var i = 0; i < thread.length; i++) if (thread[i].id === id) return thread[i];
    return null;
  }

  function replyQuote(m) {
    if (!m.reply_to) return null;
    var original = findInThread(m.reply_to);
    var text = original ? (original.content || attachmentLabels(original)[0] || '…')
        : 'an earlier message';
    var quote = element('span', 'quote', text);
    quote.dataset.replyTo = m.reply_to;
    return quote;
  }

  var DELIVERY = { sending: 'Sending…', sent: '\u2713', delivered: '\u2713\u2713', read: 'Read \u2713\u2713' };

  function bubble(m, isGroup) {
    var item = element('li', 'bubble ' + (m.is_from_me ? 'mine' : 'theirs'));
    item.dataset.messageId = m.id;
    if (m.content_type === 'event') {
      // Things that happened to the conversation: a centred grey line.
      item.classList.add('event');
      item.appendChild(element('span', 'text', m.content || 'The conversation changed'));
      item.appendChild(element('span', 'meta', shortTime(m.timestamp)));
      return item;
    }
    if (isGroup && !m.is_from_me && m.sender) {
      item.appendChild(element('span', 'sender', m.sender_name || m.sender));
    }
    var quote = replyQuote(m);
    if (quote) item.appendChild(quote);
    if (m.unsent) {
      item.classList.add('unsent');
      item.appendChild(element('span', 'text unsent', m.is_from_me ? 'You unsent a message' : 'Unsent'));
    } else {
      attachmentLabels(m).forEach(function (label, i) {
        var kind = i === 0 ? m.content_type : 'file';
        item.appendChild(element('span', 'attachment kind-' + kind, label));
      });
      if (m.content_type === 'app') {
        item.appendChild(element('span', 'attachment kind-app', 'app · ' + (m.app || 'unknown')));
      }
      var text = m.content === null ? null : m.content.trim();
      if (text) {
        var node = element('span', 'text', text);
        if (m.content_type === 'link') node.classList.add('link');
        if (m.effect && /invisibleink$/.test(m.effect)) {
          node.classList.add('ink');
          node.title = 'Invisible ink: point at it to read';
        }
        item.appendChild(node);
      } else if (attachmentLabels(m).length === 0 && m.content_type !== 'app') {
        item.appendChild(element('span', 'text empty', 'no text'));
      }
    }
    var badges = reactionBadges(m);
    if (badges) item.appendChild(badges);
    var meta = element('span', 'meta', shortTime(m.timestamp));
    if (m.edited_at && !m.unsent) meta.appendChild(element('span', 'edited', ' · Edited'));
    if (!m.is_from_me && !m.is_read) meta.appendChild(document.createTextNode(' · unread'));
    if (m.delivery === 'failed') {
      item.classList.add('failed');
      meta.appendChild(element('span', 'delivery failed', ' · Not delivered'));
    } else if (m.delivery) {
      var state = element('span', 'delivery ' + m.delivery, ' · ' + DELIVERY[m.delivery]);
      meta.appendChild(state);
    }
    item.appendChild(meta);
    return item;
  }

  function renderThread() {
    var list = $('bubbles');
    list.textContent = '';
    var c = findConversation(selected);
    var isGroup = c ? c.is_group : false;
    thread.forEach(function (m) { list.appendChild(bubble(m, isGroup)); });
    list.scrollTop = list.scrollHeight;
  }

  function selectConversation(chatId) {
    selected = chatId;
    thread = [];
    renderConversations();
    var c = findConversation(chatId);
    $('thread-name').textContent = c ? conversationName(c) : chatId;
    var detail = chatId;
    if (c && c.is_group && c.participants.length) detail += ' · ' + memberNames(c).join(', ');
    if (c && c.services && c.services.length > 1) detail += ' · ' + c.services.join(', ');
    $('thread-detail').textContent = detail;
    $('compose-text').disabled = false;
    $('compose-send').disabled = false;
    $('bubbles').textContent = '';
    var load = ++threadLoad;
    return invoke('get_imessage_messages', { chatId: chatId, limit: MESSAGE_LIMIT }).then(function (list) {
      if (load !== threadLoad) return;
      // Live messages that arrived while reading stay, once.
      var known = {};
      list.forEach(function (m) { known[m.id] = true; });
      var early = thread.filter(function (m) { return !known[m.id]; });
      thread = list.slice().reverse().concat(early);
      renderThread();
    }, function (error) {
      if (load !== threadLoad) return;
      $('bubbles').appendChild(element('li', 'error', String(error)));
    });
  }

  // A message that changed: its bubble is drawn again where it stands, and
  // the conversation's preview follows when it is the newest.
  function onMessageUpdated(payload) {
    if (!payload || !payload.message) return;
    var m = payload.message;
    var c = findConversation(payload.chatId);
    if (c && c.last_message_at === m.timestamp) {
      c.last_message = m.content;
      renderConversations();
    }
    if (payload.chatId !== selected) return;
    for (var i = 0; i < thread.length; i++) {
      if (thread[i].id !== m.id) continue;
      thread[i] = m;
      var list = $('bubbles');
      var old = list.querySelector('[data-message-id="' + m.id + '"]');
      var fresh = bubble(m, c ? c.is_group : false);
      fresh.classList.add('updated');
      if (old) list.replaceChild(fresh, old);
      // Replies quoting it show its new text.
      Array.prototype.forEach.call(list.querySelectorAll('[data-reply-to="' + m.id + '"]'), function (q) {
        q.textContent = m.content || '…';
      });
      return;
    }
  }

  function onNewMessage(payload) {
    if (!payload || !payload.message) return;
    var m = payload.message;
    liveCount++;
    $('live').textContent = 'live updates: ' + liveCount + ' new message' + (liveCount === 1 ? '' : 's');
    var c = findConversation(payload.chatId);
    if (!c) {
      // A conversation this list does not show yet: read the list again.
      reloadConversationsSoon();
    } else {
      c.last_message = m.content;
      c.last_message_at = m.timestamp;
      if (!m.is_from_me && !m.is_read) c.unread_count++;
      conversations.splice(conversations.indexOf(c), 1);
      conversations.unshift(c);
      renderConversations();
    }
    if (payload.chatId === selected) {
      var seen = thread.some(function (known) { return known.id === m.id; });
      if (!seen) {
        thread.push(m);
        var list = $('bubbles');
        var item = bubble(m, c ? c.is_group : false);
        item.classList.add('arrived');
        list.appendChild(item);
        list.scrollTop = list.scrollHeight;
      }
    }
  }

  $('composer').addEventListener('submit', function (e) {
    e.preventDefault();
    var input = $('compose-text');
    var text = input.value;
    if (selected === null || text.trim() === '') return;
    var send = $('compose-send');
    var status = $('send-status');
    send.disabled = true;
    status.className = 'note';
    status.textContent = 'Sending…';
    var to = selected;
    invoke('send_message_imessage', { to: to, message: text }).then(function () {
      input.value = '';
      status.textContent = 'Sent to ' + to + '. It appears above once the Messages store has it.';
    }, function (error) {
      status.className = 'note error';
      status.textContent = String(error);
    }).then(function () { send.disabled = false; });
  });
  $('reload-conversations').addEventListener('click', loadConversations);

  // ---- cloud sync ----------------------------------------------------------

  var syncRunning = false;

  function setAnswer(node, kind, text) {
    node.className = 'answer ' + kind;
    node.textContent = text;
  }

  function showProgress(p) {
    var bar = $('sync-progress');
    bar.max = Math.max(1, p.total);
    bar.value = Math.min(p.done, p.total);
    bar.dataset.phase = p.phase;
    $('sync-progress-label').textContent =
        (p.phase === 'conversations' ? 'Conversations '
            : p.phase === 'history' ? 'History: messages ' : 'Messages of conversation ') +
        p.done + ' / ' + p.total;
  }

  $('sync-show').addEventListener('change', function () {
    var type = this.checked ? 'text' : 'password';
    $('sync-key').type = type;
    $('sync-token').type = type;
  });

  $('sync-configure').addEventListener('click', function () {
    var started = performance.now();
    invoke('configure_sync', syncSettings()).then(function (answer) {
      setAnswer($('sync-answer'), 'ok', answer + elapsedSince(started));
    }, function (error) {
      setAnswer($('sync-answer'), 'error', String(error));
    });
  });

  $('sync-run').addEventListener('click', function () {
    if (syncRunning) return;
    syncRunning = true;
    var button = $('sync-run');
    button.disabled = true;
    var bar = $('sync-progress');
    bar.value = 0;
    bar.max = 1;
    delete bar.dataset.phase;
    $('sync-progress-label').textContent = 'Starting…';
    setAnswer($('sync-answer'), 'idle', 'Syncing…');
    var started = performance.now();
    invoke('run_sync').then(function (answer) {
      setAnswer($('sync-answer'), 'ok', answer + elapsedSince(started));
      if (!bar.dataset.phase) $('sync-progress-label').textContent = 'Done';
      return readBackend();
    }, function (error) {
      setAnswer($('sync-answer'), 'error', String(error));
      $('sync-progress-label').textContent = 'Failed';
    }).then(function () {
      syncRunning = false;
      button.disabled = false;
    });
  });

  $('sync-offline').addEventListener('click', function () {
    invoke('mark_sync_offline').then(function () {
      setAnswer($('sync-answer'), 'ok', 'Marked offline');
      return readBackend();
    }, function (error) {
      setAnswer($('sync-answer'), 'error', String(error));
    });
  });

  $('sync-read').addEventListener('click', function () { readBackend(); });

  function elapsedSince(started) {
    return ' (' + Math.round(performance.now() - started) + ' ms)';
  }

  // Reads go through the page's own server when it relays this backend
  // (scripts/run.sh sets that up), straight to the backend otherwise.
  function backendBase(settings) {
    if (config && config.backendProxy && settings.supabaseUrl === config.supabaseUrl) {
      return config.backendProxy;
    }
    return settings.supabaseUrl.replace(/\/+$/, '');
  }

  function backendGet(settings, table, query, extraHeaders) {
    var headers = {
      apikey: settings.supabaseKey,
      Authorization: 'Bearer ' + (settings.accessToken || settings.supabaseKey),
      Accept: 'application/json'
    };
    Object.keys(extraHeaders || {}).forEach(function (name) { headers[name] = extraHeaders[name]; });
    var url = backendBase(settings) + '/rest/v1/' + table + '?' + query;
    return fetch(url, { headers: headers, cache: 'no-store' }).then(function (response) {
      return response.text().then(function (text) {
        var body = null;
        try { body = text ? JSON.parse(text) : null; } catch (e) { body = text; }
        if (!response.ok) {
          var message = body && body.message ? body.message : text;
          throw table + ': HTTP ' + response.status + (message ? ' — ' + message : '');
        }
        return { rows: Array.isArray(body) ? body : [], range: response.headers.get('Content-Range') };
      });
    }, function (error) {
      throw 'Could not reach ' + settings.supabaseUrl + ' (' + error.message +
          '): the backend is down, or does not allow reads from this page\'s origin.';
    });
  }

  function forUser(settings) {
    return 'platform=eq.imessage' +
        (settings.userId ? '&user_id=eq.' + encodeURIComponent(settings.userId) : '');
  }

  // Total behind a "0-999/2345" Content-Range, else the number of rows received.
  function total(answer) {
    var match = /\/(\d+)$/.exec(answer.range || '');
    return match ? Number(match[1]) : answer.rows.length;
  }

  function readBackend() {
    var settings = syncSettings();
    var status = $('backend-status');
    if (!settings.supabaseUrl) {
      status.className = 'note error';
      status.textContent = 'Give the backend address to read its rows.';
      return Promise.resolve();
    }
    status.className = 'note';
    status.textContent = 'Reading the backend…';
    var filter = forUser(settings);
    return Promise.all([
      backendGet(settings, 'local_sync_status', filter),
      backendGet(settings, 'local_conversations', filter +
          '&select=id,contact_id,contact_name,group_name,group_participants,is_group,' +
          'last_message,last_message_at,unread_count'),
      backendGet(settings, 'local_messages', filter + '&select=conversation_id',
                 { Prefer: 'count=exact' })
    ]).then(function (answers) {
      var statusRows = answers[0].rows;
      var rows = answers[1].rows;
      var messageRows = answers[2].rows;
      var messageTotal = total(answers[2]);
      var perConversation = {};
      messageRows.forEach(function (r) {
        perConversation[r.conversation_id] = (perConversation[r.conversation_id] || 0) + 1;
      });
      var countsComplete = messageRows.length === messageTotal;
      status.textContent = 'local_conversations: ' + rows.length + ' rows · local_messages: ' +
          messageTotal + ' rows (iMessage, this user)';
      status.dataset.conversations = String(rows.length);
      status.dataset.messages = String(messageTotal);
      renderStatusRecord(statusRows[0] || null);
      rows.sort(function (a, b) {
        return (Date.parse(b.last_message_at) || 0) - (Date.parse(a.last_message_at) || 0);
      });
      var body = $('backend-conversations').tBodies[0];
      body.textContent = '';
      rows.forEach(function (r) {
        var tr = element('tr');
        tr.dataset.conversationId = r.id;
        var name = element('td');
        name.appendChild(element('span', 'name', r.group_name || r.contact_name || r.contact_id));
        var detail = r.contact_id;
        if (r.is_group && r.group_participants && r.group_participants.length) {
          detail += ' · ' + r.group_participants.length + ' people';
        }
        name.appendChild(element('span', 'detail', detail));
        tr.appendChild(name);
        tr.appendChild(element('td', null, shortTime(r.last_message_at)));
        tr.appendChild(element('td', null, String(r.unread_count)));
        tr.appendChild(element('td', null, countsComplete ? String(perConversation[r.id] || 0) : '…'));
        tr.addEventListener('click', function () { readBackendMessages(settings, r, tr); });
        body.appendChild(tr);
      });
      $('backend-messages').textContent = '';
    }, function (error) {
      status.className = 'note error';
      status.textContent = String(error);
    });
  }

  function renderStatusRecord(record) {
    var list = $('status-record');
    list.textContent = '';
    if (!record) {
      list.appendChild(element('dt', null, 'local_sync_status'));
      list.appendChild(element('dd', null, 'no iMessage record'));
      return;
    }
    var shown = [
      ['iMessage', record.is_online ? 'online' : 'offline'],
      ['last sync', record.last_sync_at ? shortTime(record.last_sync_at) : '—'],
      ['conversations', String(record.total_conversations)],
      ['unread', String(record.total_unread)]
    ];
    shown.forEach(function (pair) {
      list.appendChild(element('dt', null, pair[0]));
      var value = element('dd', null, pair[1]);
      value.dataset.field = pair[0];
      list.appendChild(value);
    });
    list.dataset.online = String(!!record.is_online);
    list.dataset.totalConversations = String(record.total_conversations);
  }

  function readBackendMessages(settings, conversation, row) {
    Array.prototype.forEach.call(row.parentNode.children, function (other) {
      other.classList.toggle('selected', other === row);
    });
    var list = $('backend-messages');
    list.textContent = '';
    backendGet(settings, 'local_messages', 'conversation_id=eq.' + encodeURIComponent(conversation.id) +
               '&select=timestamp,is_from_me,sender_name,content,content_type,status')
      .then(function (answer) {
        var rows = answer.rows.sort(function (a, b) {
          return Date.parse(b.timestamp) - Date.parse(a.timestamp);
        }).slice(0, BACKEND_MESSAGES_SHOWN);
        if (rows.length === 0) list.appendChild(element('li', 'note', 'no message rows'));
        rows.forEach(function (r) {
          var item = element('li', r.is_from_me ? 'mine' : 'theirs');
          item.appendChild(element('span', 'meta', shortTime(r.timestamp) + ' · ' +
              (r.sender_name || '') + ' · ' + r.content_type + ' · ' + (r.status || '')));
          item.appendChild(element('span', 'text', r.content || '(no text)'));
          list.appendChild(item);
        });
      }, function (error) {
        list.appendChild(element('li', 'error', String(error)));
      });
  }

  // ---- WhatsApp ------------------------------------------------------------

  function describeStatus(p) {
    switch (p.status) {
      case 'connecting': return 'connecting';
      case 'connected': return 'connected' + (p.user ? ' as ' + (p.user.name || p.user.id) : '');
      case 'reconnecting':
        return 'reconnecting (attempt ' + p.attempt + ', in ' + Math.round(p.delay_ms / 1000) + ' s)';
      case 'logged_out': return 'logged out — link again';
      case 'stopped': return 'stopped' + (p.message ? ': ' + p.message : '');
      case 'exited':
        return 'bridge ended' + (p.exit_code !== null && p.exit_code !== undefined
            ? ' (exit code ' + p.exit_code + ')' : p.signal ? ' (signal ' + p.signal + ')' : '');
      default: return String(p.status);
    }
  }

  function setWhatsAppStatus(text, state) {
    var pill = $('wa-status');
    pill.textContent = text;
    pill.dataset.state = state;
  }

  function hideQr() {
    $('wa-qr').hidden = true;
    $('wa-qr-image').removeAttribute('src');
  }

  function showQr(text) {
    var figure = $('wa-qr');
    var image = $('wa-qr-image');
    var fallback = $('wa-qr-text');
    figure.hidden = false;
    figure.dataset.qr = text;
    if (!window.QRCode) {
      image.hidden = true;
      fallback.hidden = false;
      fallback.textContent = 'The QR code library is missing (run scripts/setup.sh). Code: ' + text;
      return;
    }
    window.QRCode.toDataURL(text, { errorCorrectionLevel: 'M', margin: 4, scale: 5 })
      .then(function (url) {
        if (figure.dataset.qr !== text) return;  // a newer code came meanwhile
        image.hidden = false;
        fallback.hidden = true;
        image.src = url;
      }, function (error) {
        fallback.hidden = false;
        fallback.textContent = 'Cannot draw the QR code: ' + error;
      });
  }

  function refreshWhatsAppStatus() {
    return invoke('get_whatsapp_status').then(function (state) {
      setWhatsAppStatus(state, state);
      if (state === 'stopped') hideQr();
    }, function () {});
  }

  $('wa-start').addEventListener('click', function () {
    var answer = $('wa-answer');
    answer.className = 'note';
    answer.textContent = 'Starting…';
    invoke('start_whatsapp_sync').then(function (text) {
      answer.textContent = text;
      setWhatsAppStatus('running', 'running');
    }, function (error) {
      answer.className = 'note error';
      answer.textContent = String(error) + (/not configured/i.test(String(error))
          ? ' — press Configure in the sync panel first: the bridge uploads with those settings.'
          : '');
    });
  });

  $('wa-stop').addEventListener('click', function () {
    invoke('stop_whatsapp_sync').then(function (text) {
      $('wa-answer').className = 'note';
      $('wa-answer').textContent = text;
      setWhatsAppStatus('stopped', 'stopped');
      hideQr();
    }, function (error) {
      $('wa-answer').className = 'note error';
      $('wa-answer').textContent = String(error);
    });
  });

  function onWhatsAppStatus(p) {
    setWhatsAppStatus(describeStatus(p), p.status);
    if (p.status !== 'connecting' && p.status !== 'reconnecting') hideQr();
  }

  function onWhatsAppMessage(m) {
    var list = $('wa-messages');
    var item = element('li', m.from_me ? 'mine' : 'theirs');
    var who = m.from_me ? 'me' : (m.sender_name || m.sender_id || '?');
    var head = (m.chat_name || m.chat_id) + (m.is_group ? ' · ' + who : '');
    item.appendChild(element('span', 'meta', head + ' · ' + shortTime(m.timestamp)));
    var text = m.content || '';
    if (m.content_type !== 'text') text = '[' + m.content_type + (m.media_name ? ' ' + m.media_name : '') + '] ' + text;
    item.appendChild(element('span', 'text', text || '(no text)'));
    list.insertBefore(item, list.firstChild);
    while (list.children.length > 100) list.removeChild(list.lastChild);
  }

  function onWhatsAppError(p) {
    var list = $('wa-errors');
    list.insertBefore(element('li', 'error', p.code + ': ' + p.message + (p.to ? ' (to ' + p.to + ')' : '')),
                      list.firstChild);
    while (list.children.length > 20) list.removeChild(list.lastChild);
  }

  // ---- command console -----------------------------------------------------

  var COMMANDS = {
    get_imessage_conversations: {
      text: 'Reads the newest conversations (limit: optional, 50 when absent or null).',
      args: function () { return { limit: 10 }; }
    },
    get_imessage_messages: {
      text: 'Reads the newest messages of one conversation. chatId is a conversation\'s chat_id ' +
            '(a phone number, an address or chat…), not its guid.',
      args: function () { return { chatId: exampleChat(), limit: 20 }; }
    },
    send_message_imessage: {
      text: 'Sends an iMessage through the Messages application (in the demo: the stand-in osascript).',
      args: function () { return { to: exampleChat(), message: 'Hello from Keelhaven' }; }
    },
    start_whatsapp_sync: { text: 'Starts the WhatsApp bridge (configure_sync first).', args: function () { return {}; } },
    stop_whatsapp_sync: { text: 'Stops the WhatsApp bridge.', args: function () { return {}; } },
    get_whatsapp_status: { text: 'Answers "running" or "stopped".', args: function () { return {}; } },
    send_whatsapp_message: {
      text: 'Sends a WhatsApp message through the running bridge (a number in international form or a chat id).',
      args: function () { return { to: '+33612345678', message: 'Hello from Keelhaven' }; }
    },
    configure_sync: {
      text: 'Keeps the backend address, the publishable key, the user id and the session token for the sync.',
      args: function () {
        var s = syncSettings();
        return {
          supabaseUrl: s.supabaseUrl || 'https://project.supabase.co',
          supabaseKey: s.supabaseKey || 'publishable-key',
          userId: s.userId || '00000000-0000-0000-0000-000000000001',
          accessToken: s.accessToken
        };
      }
    },
    run_sync: { text: 'Uploads conversations and messages (asynchronous; progress events).', args: function () { return {}; } },
    mark_sync_offline: { text: 'Marks the iMessage sync status offline (asynchronous).', args: function () { return {}; } }
  };

  function exampleChat() {
    if (selected) return selected;
    return conversations.length ? conversations[0].chat_id : '+33612345678';
  }

  var select = $('command');
  Object.keys(COMMANDS).forEach(function (name) {
    var option = document.createElement('option');
    option.value = option.textContent = name;
    select.appendChild(option);
  });

  var exampleEdited = false;
  function showExample() {
    var entry = COMMANDS[select.value];
    $('description').textContent = entry.text;
    $('args').value = JSON.stringify(entry.args(), null, 2);
    exampleEdited = false;
  }
  // Examples that depend on the page's state follow it until edited by hand.
  function updateConsoleExample() { if (!exampleEdited) showExample(); }

  function showAnswer(kind, value) {
    var node = $('answer');
    node.className = 'answer ' + kind;
    node.textContent = typeof value === 'string' && kind === 'error' ? value : JSON.stringify(value, null, 2);
  }

  select.addEventListener('change', showExample);
  $('args').addEventListener('input', function () { exampleEdited = true; });
  $('reset').addEventListener('click', showExample);
  $('clear').addEventListener('click', function () { $('event-log').textContent = ''; });

  $('invoke').addEventListener('click', function () {
    var args;
    try {
      args = $('args').value.trim() === '' ? {} : JSON.parse($('args').value);
    } catch (e) {
      showAnswer('error', 'The arguments are not valid JSON: ' + e.message);
      return;
    }
    var command = select.value;
    var button = $('invoke');
    var started = performance.now();
    button.disabled = true;
    $('answer').className = 'answer idle';
    $('answer').textContent = 'Waiting for ' + command + '…';
    invoke(command, args).then(function (value) {
      showAnswer('ok', value);
    }, function (error) {
      showAnswer('error', error);
    }).then(function () {
      button.disabled = false;
      $('elapsed').textContent = (performance.now() - started).toFixed(1) + ' ms';
    });
  });

  function logEvent(event) {
    var log = $('event-log');
    var item = element('li');
    item.appendChild(element('span', 'name', event.event));
    item.appendChild(element('span', 'time', new Date().toLocaleTimeString()));
    item.appendChild(element('pre', null, JSON.stringify(event.payload, null, 2)));
    log.insertBefore(item, log.firstChild);
    while (log.children.length > 200) log.removeChild(log.lastChild);
  }

  // ---- start ---------------------------------------------------------------

  // Every event the application sends, and what the page does with it.
  var handlers = {
    'imessage-new-message': function (p) { onNewMessage(p); },
    'imessage-message-updated': function (p) { onMessageUpdated(p); },
    // Names changed: the list and the open thread read again.
    'imessage-contacts-changed': function () {
      loadConversations().then(function () {
        if (selected !== null) selectConversation(selected);
      });
    },
    'imessage-sync-progress': function (p) { if (p) showProgress(p); },
    'whatsapp-qr': function (p) { if (p && typeof p.qr === 'string' && p.qr) showQr(p.qr); },
    'whatsapp-status': function (p) { if (p && p.status) onWhatsAppStatus(p); },
    'whatsapp-new-message': function (p) { if (p) onWhatsAppMessage(p); },
    'whatsapp-sync-done': function (p) {
      if (p) {
        $('wa-sync').textContent = 'History received: ' + p.conversations + ' conversations, ' +
            p.messages + ' messages, ' + p.contacts + ' contacts';
      }
    },
    'whatsapp-error': function (p) { if (p) onWhatsAppError(p); }
  };
  var EVENTS = Object.keys(handlers);

  showExample();
  var k = api();
  if (!k) {
    $('info').textContent = 'development page · open it in the Keelhaven window';
    showAnswer('error', 'window.keelhaven is missing: open this page in the Keelhaven window.');
  }
  loadConfig().then(function (loaded) {
    config = loaded;
    showSetup();
    updateConsoleExample();
    if (!k) return;
    k.app.info().then(function (info) {
      $('info').textContent = info.name + ' ' + info.version + ' (' + info.identifier + ') · development page';
    }, function (error) {
      $('info').textContent = 'app.info failed: ' + error;
    });
    // Listen before the first read, so that nothing added meanwhile is missed.
    Promise.all(EVENTS.map(function (name) {
      return k.listen(name, function (event) {
        logEvent(event);
        try { handlers[name](event.payload); } catch (e) { console.error(e); }
      });
    })).then(function () {
      $('listening').textContent = 'listening for ' + EVENTS.length + ' events';
      $('live').textContent = 'live updates: on';
    }, function (error) {
      $('listening').textContent = 'cannot listen: ' + error;
      $('live').textContent = 'live updates: off (' + error + ')';
    }).then(function () {
      loadConversations();
      refreshWhatsAppStatus();
    });
  });
})();
