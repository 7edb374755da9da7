// The bridge's changes to the pinned library, each one statement or so,
// applied to the installed files and checked by hash before and after: a
// file that is neither the pinned original nor the patched result fails, so
// an upgrade can't slip past a patch. Run after `npm ci` and verify.mjs
// (scripts/setup.sh does; the build applies them too).
//
//   node patch.mjs          applies what is missing, checks the rest
//   node patch.mjs --check  only checks; fails when a patch is missing
import { createHash } from 'node:crypto'
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

const here = new URL('.', import.meta.url).pathname
const lib = 'node_modules/@whiskeysockets/baileys'

export const patches = [
  {
    // The library acknowledges a history notification with a "hist_sync"
    // receipt the moment it is decrypted, before the blob it names was
    // downloaded, let alone saved. The program sends that receipt itself once
    // the blob is in its archive.
    why: 'no "hist_sync" receipt on arrival',
    file: `${lib}/lib/Socket/messages-recv.js`,
    original: '850445e6f9e076b1beb98034cbc5cf79562dfda26a44f5a874a84e3609bfd710',
    find: "await sendReceipt(jid, undefined, [msg.key.id], 'hist_sync'); // TODO: investigate",
    replace: "void jid; // pellistan: the program sends this receipt once the blob is saved",
  },
  {
    // What a device announces of the history it wants is fixed in the
    // library (a 10 GB quota, no limits of days or size); the bridge passes
    // the program's through the socket's config.
    why: "the program's history limits in the device's announcement",
    file: `${lib}/lib/Utils/validate-connection.js`,
    original: 'eaf747d1857bfea28013d065751426c8893e573d03516f13084f01f57c5534c6',
    find: 'storageQuotaMb: 10240,',
    replace: '...(config.pellistanHistoryLimits ?? { storageQuotaMb: 10240 }), // pellistan',
  },
  {
    // A pairing code's request names the device to the phone by the
    // socket's browser tuple ("Desktop (<os>)"); the program names it
    // itself, with the client type that goes with that name.
    why: "the program's name for the device asking for a pairing code",
    file: `${lib}/lib/Socket/socket.js`,
    original: 'ff8b19ff02491fa080ee371f066d49c94acb903207dd0d9fdb5548e5a594fb4a',
    find: [
      '                            content: getCompanionPlatformId(browser)',
      '                        },',
      '                        {',
      "                            tag: 'companion_platform_display',",
      '                            attrs: {},',
      '                            content: `${browser[1]} (${browser[0]})`',
    ].join('\n'),
    replace: [
      '                            content: config.pellistanPairAs?.()?.clientType ?? getCompanionPlatformId(browser)',
      '                        },',
      '                        {',
      "                            tag: 'companion_platform_display',",
      '                            attrs: {},',
      '                            content: config.pellistanPairAs?.()?.display ?? `${browser[1]} (${browser[0]})` // pellistan',
    ].join('\n'),
  },
]

const sha256 = (b) => createHash('sha256').update(b).digest('hex')

function patched(p, text) {
  const at = text.indexOf(p.find)
  if (at < 0 || text.indexOf(p.find, at + 1) >= 0) throw new Error(`${p.file}: the statement to patch is not there exactly once`)
  return text.slice(0, at) + p.replace + text.slice(at + p.find.length)
}

// The hash each patched file must have, worked out from the original's text.
export function patchedHash(p, originalText) {
  return sha256(Buffer.from(patched(p, originalText)))
}

// Whether a file differing from its package is one of ours, patched.
export function isPatched(file, bytes, originalBytes) {
  const p = patches.find((x) => x.file === file)
  if (!p || sha256(originalBytes) !== p.original) return false
  return sha256(bytes) === patchedHash(p, originalBytes.toString('utf8'))
}

// dir is the bridge's folder (this file's, unless a bundled copy says).
export function applyPatches({ check = false, dir = here } = {}) {
  for (const p of patches) {
    const path = join(dir, p.file)
    const text = readFileSync(path, 'utf8')
    const hash = sha256(Buffer.from(text))
    if (hash === p.original) {
      if (check) throw new Error(`${p.file}: not patched (${p.why}); run node patch.mjs`)
      const out = patched(p, text)
      writeFileSync(path, out)
      continue
    }
    if (!text.includes(p.replace) || text.includes(p.find)) {
      throw new Error(`${p.file}: neither the pinned original nor patched (${p.why})`)
    }
    // Patched: the file must be exactly what the original becomes.
    const back = text.replace(p.replace, p.find)
    if (sha256(Buffer.from(back)) !== p.original) throw new Error(`${p.file}: patched, but not from the pinned original`)
  }
}

// Run as a program (not when a bundle takes it in).
if (/(^|\/)patch\.mjs$/.test(process.argv[1] ?? '')) {
  try {
    applyPatches({ check: process.argv.includes('--check') })
    console.log(`bridge: ${patches.length} library patches in place`)
  } catch (e) {
    console.error(`bridge: ${e instanceof Error ? e.message : String(e)}`)
    process.exit(1)
  }
}
