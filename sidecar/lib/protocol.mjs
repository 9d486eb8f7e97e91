// The WhatsApp multi-device connection of the bridge, made with the protocol
// library. Everything the bridge needs from the library passes through the
// object returned by loadProtocol(), so tests can put a stand-in in its place.

let cachedVersion;

export async function loadProtocol() {
  const lib = await import('@whiskeysockets/baileys');
  const makeWASocket = lib.makeWASocket ?? lib.default;

  async function webVersion(logger) {
    if (cachedVersion !== undefined) return cachedVersion;
    try {
      const latest = await lib.fetchLatestWaWebVersion({ signal: AbortSignal.timeout(10000) });
      cachedVersion = latest?.isLatest && Array.isArray(latest.version) ? latest.version : null;
    } catch (err) {
      logger.warn({ err }, 'could not read the current WhatsApp Web version; using the built-in one');
      cachedVersion = null;
    }
    return cachedVersion;
  }

  return {
    loggedOutCode: lib.DisconnectReason.loggedOut,
    restartRequiredCode: lib.DisconnectReason.restartRequired,
    recentSyncType: lib.proto.HistorySync.HistorySyncType.RECENT,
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
