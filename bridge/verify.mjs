// Checks the installed packages against the lockfile: each package's tarball,
// taken from npm's content-addressed cache, must have the lockfile's
// integrity hash, and every file in it must be installed with the same bytes.
// The one difference allowed is a file patched by patch.mjs, exactly as it
// patches it. Exits non-zero and names the first mismatch. Run after `npm ci`.
import { createHash } from 'node:crypto'
import { existsSync, readFileSync } from 'node:fs'
import { homedir } from 'node:os'
import { join } from 'node:path'
import { gunzipSync } from 'node:zlib'
import { execFileSync } from 'node:child_process'
import { isPatched } from './patch.mjs'

const here = new URL('.', import.meta.url).pathname
const lock = JSON.parse(readFileSync(join(here, 'package-lock.json'), 'utf8'))
const cache = process.env.npm_config_cache || join(homedir(), '.npm')

function cachedTarball(integrity, spec) {
  const [algo, b64] = integrity.split('-', 2)
  const hex = Buffer.from(b64, 'base64').toString('hex')
  const path = join(cache, '_cacache', 'content-v2', algo, hex.slice(0, 2), hex.slice(2, 4), hex.slice(4))
  if (!existsSync(path)) execFileSync('npm', ['cache', 'add', spec, '--loglevel=error'], { stdio: 'ignore' })
  const data = readFileSync(path)
  const got = createHash(algo).update(data).digest('base64')
  if (got !== b64) throw new Error(`${spec}: the cached tarball does not have the lockfile's ${algo}`)
  return data
}

// The regular files of a tar archive, by name.
function* tarFiles(buf) {
  let off = 0
  let longName
  let paxPath
  while (off + 512 <= buf.length) {
    const h = buf.subarray(off, off + 512)
    if (h.every((b) => b === 0)) break
    const field = (a, n) => h.subarray(a, a + n).toString('utf8').replace(/\0.*$/s, '')
    const size = parseInt(field(124, 12).trim() || '0', 8)
    const type = String.fromCharCode(h[156] || 48)
    const prefix = field(345, 155)
    let name = longName ?? paxPath ?? (prefix ? `${prefix}/${field(0, 100)}` : field(0, 100))
    const body = buf.subarray(off + 512, off + 512 + size)
    off += 512 + Math.ceil(size / 512) * 512
    if (type === 'L') {
      longName = body.toString('utf8').replace(/\0.*$/s, '')
      continue
    }
    if (type === 'x') {
      const m = /\d+ path=([^\n]*)\n/.exec(body.toString('utf8'))
      paxPath = m ? m[1] : undefined
      continue
    }
    if (type === 'g') continue
    longName = undefined
    paxPath = undefined
    if (type === '0' || type === '\0' || type === '7') yield [name, body]
  }
}

let packages = 0
let files = 0
for (const [key, pkg] of Object.entries(lock.packages)) {
  if (key === '' || !pkg.integrity || pkg.link) continue
  const dir = join(here, key)
  if (!existsSync(dir)) {
    // Optional packages of another platform and omitted peers are not installed.
    if (pkg.optional || pkg.peer || pkg.devOptional) continue
    throw new Error(`${key} is in the lockfile but not installed`)
  }
  const name = key.replace(/^.*node_modules\//, '')
  const tar = gunzipSync(cachedTarball(pkg.integrity, `${name}@${pkg.version}`))
  for (const [entry, body] of tarFiles(tar)) {
    const rel = entry.replace(/^[^/]+\//, '')
    const installed = join(dir, rel)
    // The bridge's own patches (patch.mjs) are the one difference allowed.
    const same = existsSync(installed) && (readFileSync(installed).equals(body) || isPatched(`${key}/${rel}`, readFileSync(installed), body))
    if (!same) {
      throw new Error(`${key}/${rel} differs from the package the lockfile names`)
    }
    files++
  }
  packages++
}
console.log(`bridge: ${packages} packages, ${files} files match the lockfile`)
