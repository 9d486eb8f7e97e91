// AppState: the one shared state record of the application. Created empty at
// startup, registered with the shell by type, alive until the process ends.
// No two of its locks are ever held at the same time.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "base/process.h"
#include "supabase_sync/supabase_sync.h"

namespace keelhaven {

// The running WhatsApp bridge process and our end of its input pipe. The watch
// reaps the process when it ends, and is the only way it is signalled.
struct WhatsAppProcess {
  std::shared_ptr<base::ChildWatch> child;
  base::Fd stdin_pipe;  // non-blocking
};

// The application's WhatsApp bridges. Shared with the watch of each bridge,
// which may outlive the state record that holds this.
struct WhatsAppBridges {
  struct Running {
    std::optional<WhatsAppProcess> process;
    bool closed = false;  // the application quits: no bridge is put in any more
  };
  // Held to take a process out or put one in, for the status, and for the
  // whole write of a command to the bridge. Emptied by the bridge's watch when
  // the process ends by itself.
  Mutex<Running> running;
  // Held to add or list the bridges that a stop or a new start took out and
  // that may still be ending.
  Mutex<std::vector<std::shared_ptr<base::ChildWatch>>> ending;
};

class CloudCopy;

struct AppState {
  // Held only to put new settings in or to copy them out.
  Mutex<std::optional<supabase_sync::SupabaseConfig>> supabase_config;
  const std::shared_ptr<WhatsAppBridges> whatsapp = std::make_shared<WhatsAppBridges>();
  // The iMessage cloud copy, put in once by the startup hook (none when the
  // application has no data folder). Held only to put it in or copy it out.
  Mutex<std::shared_ptr<CloudCopy>> cloud_copy;
};

}  // namespace keelhaven
