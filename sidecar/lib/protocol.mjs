// The WhatsApp multi-device connection of the bridge, made with the protocol
// library. Everything the bridge needs from the library passes through the
// object returned by loadProtocol(), so tests can put a stand-in in its place.

// Looks up the current WhatsApp Web version with `fetchLatest` (the
// library's lookup) and keeps it once found. A failed lookup is not kept:
// the next connection tries again, at most once per `retryMs`, and uses the
// library's built-in version meanwhile (null).
export function makeVersionLookup(fetchLatest, { retryMs = 5 * 60 * 1000, now = () => Date.now() } = {}) {
  let version = null;
  let failedAt = null;
  return async function lookup(logger) {
    if (version) return version;
    if (failedAt !== null && now() - failedAt < retryMs) return null;
    let latest;
    try {
      latest = await fetchLatest();
    } catch (err) {
      latest = { error: err };
    }
    if (latest?.isLatest && Array.isArray(latest.version)) {
      version = latest.version;
      failedAt = null;
      return version;
    }
    failedAt = now();
    logger?.warn({ err: latest?.error?.message ?? latest?.error }, 'could not read the current WhatsApp Web version; using the built-in one');
    return null;
  };
}

export async function loadProtocol() {
  const lib = await import('@whiskeysockets/baileys');
  const makeWASocket = lib.makeWASocket ?? lib.default;
  const webVersion = makeVersionLookup(() => lib.fetchLatestWaWebVersion({ signal: AbortSignal.timeout(10000) }));
  const reasons = lib.DisconnectReason;

  return {
    codes: {
      loggedOut: reasons.loggedOut,
      restartRequired: reasons.restartRequired,
      connectionReplaced: reasons.connectionReplaced,
      forbidden: reasons.forbidden,
      multideviceMismatch: reasons.multideviceMismatch,
    },
    recentSyncType: lib.proto.HistorySync.HistorySyncType.RECENT,
    revokeStubType: lib.proto.WebMessageInfo.StubType.REVOKE,
    initCreds: () => lib.initAuthCreds(),
    reviveKey(type, value) {
      return type === 'app-state-sync-key' ? lib.proto.Message.AppStateSyncKeyData.fromObject(value) : value;
    },
    async createSocket({ auth, logger }) {
      const version = await webVersion(logger);
      return makeWASocket({
        ...(version ? { version } : {}),
        auth: { creds: auth.creds, keys: lib.makeCacheableSignalKeyStore(auth.keys, logger) },
        logger,
        browser: lib.Browsers.macOS('Desktop'),
        markOnlineOnConnect: false,
      });
    },
  };
}
