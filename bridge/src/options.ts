// How the bridge runs the library, beside what each connection brings (its
// credentials, version, addresses and logger). The tests' sockets take the
// same, so that what they find the library doing holds for the bridge.
export const SOCKET_OPTIONS = {
  // Marked online, the account's phone stops showing its own notifications.
  markOnlineOnConnect: false,
  syncFullHistory: true,
  // Manual history: the library downloads no blob; the program asks for
  // each one (history.ts).
  shouldSyncHistoryMessage: () => false,
  // A commit of the key store that fails is a failed save: no retries that
  // hold every message up.
  transactionOpts: { maxCommitRetries: 1, delayBetweenTriesMs: 200 },
  fireInitQueries: true,
  // The library waits this long after each retry receipt, inside the lock
  // every incoming message takes: each message that doesn't decrypt would
  // hold up all the messages behind it. Nothing needs the pause.
  retryRequestDelayMs: 0,
} as const
