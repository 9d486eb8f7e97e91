#include "shell/bridge.h"

namespace keelhaven::shell::detail {

// Invocations, late answers and event polls travel as POST requests to the IPC scheme. The
// engine puts the calling document's origin on each one, and the origin of
// the window's top-level document as it saw it committed; that is what the
// shell checks. Nothing in the request body is trusted for that. Content that
// no grant covers gets one bare refusal for a whole request, which the script
// turns into the refusal text of each call it carried.
const char* const kPageScript = R"JS(
(function () {
  'use strict';
  if (window.keelhaven) return;
  var BASE = 'keelhaven-ipc://localhost/';
  var client = (self.crypto && crypto.randomUUID) ? crypto.randomUUID()
      : (Date.now().toString(36) + Math.random().toString(36).slice(2));
  var handlers = new Map();  // listener id -> { event, handler }
  var polling = false;
  var REFUSED = 'not allowed by ACL';

  function post(path, body) {
    return fetch(BASE + path, {
      method: 'POST',
      body: JSON.stringify(body),
      cache: 'no-store',
      credentials: 'omit'
    }).then(function (response) {
      return response.text().then(function (text) {
        var value = null;
        if (text.length) {
          try { value = JSON.parse(text); } catch (e) { value = text; }
        }
        if (response.ok) return value;
        throw (typeof value === 'string') ? value : String(value);
      });
    }, function (error) {
      throw 'IPC request failed: ' + error;
    });
  }

  // Calls made in the same turn of the page's event loop travel together in
  // one request; answers that are not ready when it returns are collected
  // with one request each.
  var nextId = 1;
  var queued = [];
  var waiting = new Map();  // call id -> { resolve, reject }

  function settle(id, ok, value) {
    var entry = waiting.get(id);
    if (!entry) return;
    waiting.delete(id);
    if (ok) entry.resolve(value);
    else entry.reject(typeof value === 'string' ? value : String(value));
  }

  function flush() {
    var calls = queued;
    queued = [];
    post('invoke', { client: client, calls: calls }).then(function (reply) {
      reply.answers.forEach(function (a) { settle(a.id, a.ok, a.value); });
      reply.pending.forEach(function (id) {
        post('answer', { client: client, id: id }).then(function (value) {
          settle(id, true, value);
        }, function (error) { settle(id, false, error); });
      });
    }, function (error) {
      calls.forEach(function (c) {
        settle(c.id, false, error === REFUSED ? 'Command ' + c.cmd + ' ' + REFUSED : error);
      });
    });
  }

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      waiting.set(id, { resolve: resolve, reject: reject });
      if (queued.length === 0) queueMicrotask(flush);
      queued.push({ id: id, cmd: String(command), args: args === undefined ? {} : args });
    });
  }

  function pollLoop() {
    if (polling) return;
    polling = true;
    (function next() {
      if (handlers.size === 0) { polling = false; return; }
      post('poll', { client: client }).then(function (events) {
        for (var i = 0; i < events.length; i++) {
          var item = events[i];
          handlers.forEach(function (entry) {
            if (entry.event === item.event) {
              try { entry.handler({ event: item.event, payload: item.payload }); }
              catch (e) { setTimeout(function () { throw e; }); }
            }
          });
        }
        next();
      }, function () {
        setTimeout(next, 250);
      });
    })();
  }

  function listen(event, handler) {
    return invoke('plugin:event|listen', { event: event }).then(function (id) {
      handlers.set(id, { event: event, handler: handler });
      pollLoop();
      return function unlisten() {
        if (!handlers.delete(id)) return Promise.resolve();
        return invoke('plugin:event|unlisten', { event: event, eventId: id });
      };
    });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit',
                  { event: event, payload: payload === undefined ? null : payload });
  }

  var api = {
    invoke: invoke,
    listen: listen,
    emit: emit,
    app: { info: function () { return invoke('plugin:app|info', {}); } }
  };
  Object.freeze(api.app);
  Object.defineProperty(window, 'keelhaven', { value: Object.freeze(api), enumerable: true });
})();
)JS";

}  // namespace keelhaven::shell::detail
