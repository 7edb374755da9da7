// The program's commands, one row each, in the order and under the names of
// PROTOCOL.md's table of commands (a test holds the two to each other).
import { BridgeError, type Json, type JsonObject } from './wire.js'
import type { Link } from './link.js'
import { ourJID } from './link.js'
import { decryptMediaRetry, downloadMedia, sendMediaRetryReceipt } from './media.js'
import { joinedGroups } from './groups.js'
import { downloadHistory, peerMessage, protocolReceipt, serverErrorReceipt } from './history.js'
import { checkTestQRTimeout, testMediaBase, trustTestRoot, underTest } from './test_switch.js'

declare const __LIBRARY_VERSION__: string

type Command = (link: Link, a: JsonObject) => Promise<Json>

function opened(link: Link) {
  const sock = link.socket(true)
  if (!sock) throw new BridgeError('not_connected', 'not connected')
  return sock
}

export const COMMANDS: Readonly<Record<string, Command>> = {
  // The library's own WhatsApp Web version: the program speaks as no older one.
  hello: async (link) => ({
    library: __LIBRARY_VERSION__,
    node: process.version,
    wa_version: [...link.lib.DEFAULT_CONNECTION_CONFIG.version],
  }),
  new_creds: async (link) => ({ creds: link.encode(link.lib.initAuthCreds()) }),
  connect: async (link, a) => {
    if (typeof a.creds !== 'string') throw new BridgeError('bad_request', 'connect needs the credentials')
    trustTestRoot(link.lib, a)
    link.mediaBase = testMediaBase(a)
    checkTestQRTimeout(a)
    await link.connect(a.creds, a)
    return null
  },
  disconnect: async (link) => {
    link.end()
    return null
  },
  reset: async (link) => {
    link.reset()
    return null
  },
  pair_phone: async (link, a) => {
    const sock = link.socket()
    if (!sock) throw new BridgeError('not_connected', 'not connected')
    if (link.isPaired()) throw new BridgeError('already_paired', 'already linked')
    if (typeof a.phone !== 'string') throw new BridgeError('bad_request', 'pair_phone needs a phone number')
    link.pairAs =
      typeof a.client_type === 'string' && typeof a.display === 'string' && a.display !== ''
        ? { clientType: a.client_type, display: a.display }
        : undefined
    return { code: await sock.requestPairingCode(a.phone) }
  },
  joined_groups: async (link, a) => joinedGroups(link.lib, opened(link).query, a, ourJID),
  download_media: async (link, a) => downloadMedia(link.lib, a, { mediaBase: link.mediaBase }),
  media_retry_receipt: async (link, a) => sendMediaRetryReceipt(link.lib, opened(link), link.creds?.me?.id ?? '', a),
  decrypt_media_retry: async (link, a) => decryptMediaRetry(link.lib, a),
  latest_version: async (link) => {
    // A test never asks WhatsApp's web server.
    if (underTest()) throw new BridgeError('failed', "WhatsApp Web's version is not looked up in tests")
    // The lookup answers its built-in version when it fails; that is a failure.
    const r = await link.lib.fetchLatestWaWebVersion()
    if (!r.isLatest) throw new BridgeError('failed', `WhatsApp Web's version could not be read (${String(r.error ?? 'no answer')})`)
    return r.version
  },
  download_history: async (link, a) => downloadHistory(link.history(), a),
  protocol_receipt: async (link, a) => protocolReceipt(link.history(true), a),
  server_error_receipt: async (link, a) => serverErrorReceipt(link.history(true), a),
  peer_message: async (link, a) => peerMessage(link.history(true), a),
}

export function runCommand(link: Link, cmd: string, a: JsonObject): Promise<Json> {
  const run = Object.hasOwn(COMMANDS, cmd) ? COMMANDS[cmd] : undefined
  if (!run) return Promise.reject(new BridgeError('unknown_command', `unknown command ${cmd}`))
  return run(link, a)
}
