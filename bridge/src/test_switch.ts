// What only the program's tests may ask of the bridge: a fake WhatsApp's root
// key and media server, QR codes that live a moment, and no look-up of
// WhatsApp Web's version. Each is taken only when the bridge's environment
// has the tests' switch, which only the tests' harness sets, and the
// addresses only on loopback, so that no connection the bridge trusts this
// way can leave the machine.
import { BridgeError, type JsonObject } from './wire.js'
import type { Lib } from './library.js'

const TEST_SWITCH = 'PELLISTAN_FAKE_WHATSAPP'

export function underTest(): boolean {
  return process.env[TEST_SWITCH] === '1'
}

function isLoopbackURL(u: string): boolean {
  try {
    const url = new URL(u)
    return (url.protocol === 'ws:' || url.protocol === 'wss:') && (url.hostname === '127.0.0.1' || url.hostname === '[::1]')
  } catch {
    return false
  }
}

// A fake WhatsApp's root key, trusted instead of WhatsApp's own.
export function trustTestRoot(lib: Lib, a: JsonObject): void {
  if (a.root === undefined) return
  if (!underTest()) throw new BridgeError('bad_request', 'a root key is for tests only')
  if (typeof a.root !== 'string' || typeof a.url !== 'string' || !isLoopbackURL(a.url)) {
    throw new BridgeError('bad_request', 'a root key needs a loopback address')
  }
  const key = Buffer.from(a.root, 'base64')
  if (key.length !== 32) throw new BridgeError('bad_request', 'a root key is 32 bytes')
  lib.WA_CERT_DETAILS.PUBLIC_KEY = key
}

// A fake media server's address, where downloads go instead.
export function testMediaBase(a: JsonObject): string | undefined {
  if (a.media_url === undefined) return undefined
  if (!underTest()) throw new BridgeError('bad_request', 'a media address is for tests only')
  let url: URL | undefined
  try {
    url = typeof a.media_url === 'string' ? new URL(a.media_url) : undefined
  } catch {
    url = undefined
  }
  if (!url || url.protocol !== 'http:' || url.hostname !== '127.0.0.1') {
    throw new BridgeError('bad_request', 'a media address must be on 127.0.0.1')
  }
  return url.origin
}

// How long each QR code lives instead of the library's own.
export function checkTestQRTimeout(a: JsonObject): void {
  if (a.qr_timeout_ms !== undefined && !underTest()) {
    throw new BridgeError('bad_request', 'a QR code lifetime is for tests only')
  }
}
