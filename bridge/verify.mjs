// Checks the installed bridge against what it was installed and built from.
//
// The packages against the lockfile: every entry must carry an integrity
// hash; each package's tarball, taken from npm's content-addressed cache,
// must have it; every file in the tarball must be installed with the same
// bytes, and nothing else may be there: no file the tarball lacks, no
// package the lockfile lacks, no symbolic link but npm's own in .bin
// folders. The one difference allowed is a file patched by patch.mjs,
// exactly as it patches it.
//
// The build against what build.mjs recorded when it made it
// (dist/bridge.hashes.json): the bundle and the Node runtime it is run on,
// each by its SHA-256. The program checks the same two hashes before it
// starts the bridge.
//
//   node verify.mjs             the packages and the build
//   node verify.mjs --packages  the packages only (before the build; npm ci
//                               and setup.sh run it so)
//
// Exits non-zero and names the first mismatch.
import { createHash } from 'node:crypto'
import { existsSync, lstatSync, readFileSync, readdirSync, readlinkSync, realpathSync } from 'node:fs'
import { homedir } from 'node:os'
import { dirname, isAbsolute, join, relative, sep } from 'node:path'
import { gunzipSync } from 'node:zlib'
import { execFileSync } from 'node:child_process'
import { isPatched } from './patch.mjs'

export const HASHES = 'dist/bridge.hashes.json'

const sha256 = (b) => createHash('sha256').update(b).digest('hex')

function cachedTarball(cache, integrity, spec) {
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

// The files under a package's folder, relative to it, leaving out its own
// node_modules (the packages there are entries of their own). A symbolic
// link anywhere is refused: no tarball the lockfile names holds one, and a
// planted one could lead a checked name to unchecked bytes.
function installedFiles(dir, key) {
  const out = []
  const walk = (rel) => {
    for (const name of readdirSync(join(dir, rel))) {
      const r = rel ? `${rel}/${name}` : name
      if (r === 'node_modules') continue
      const st = lstatSync(join(dir, r))
      if (st.isSymbolicLink()) throw new Error(`${key}/${r} is a symbolic link, which no package holds`)
      if (st.isDirectory()) walk(r)
      else if (st.isFile()) out.push(r)
      else throw new Error(`${key}/${r} is not a file`)
    }
  }
  walk('')
  return out
}

// npm's links in a .bin folder: each must lead to a file of a package the
// lockfile names, inside node_modules.
function checkBinLinks(dir, binDir, packageKeys) {
  const root = realpathSync(join(dir, 'node_modules'))
  for (const name of readdirSync(join(dir, binDir))) {
    const link = join(dir, binDir, name)
    if (!lstatSync(link).isSymbolicLink()) throw new Error(`${binDir}/${name} is not one of npm's links`)
    let target
    try {
      target = realpathSync(join(dirname(link), readlinkSync(link)))
    } catch {
      throw new Error(`${binDir}/${name} leads nowhere`)
    }
    const rel = relative(root, target)
    const inside = rel && !rel.startsWith('..') && !isAbsolute(rel)
    const owner = inside && [...packageKeys].find((k) => `node_modules/${rel.split(sep).join('/')}`.startsWith(`${k}/`))
    if (!owner || !lstatSync(target).isFile()) throw new Error(`${binDir}/${name} leads outside the installed packages`)
  }
}

// Every folder of node_modules must be a package of the lockfile (or a
// scope holding such packages, or npm's .bin); so must those of each
// package's own node_modules.
function checkPackageFolders(dir, nodeModules, packageKeys) {
  const path = join(dir, nodeModules)
  if (!existsSync(path)) return
  for (const name of readdirSync(path)) {
    const rel = `${nodeModules}/${name}`
    const st = lstatSync(join(dir, rel))
    if (name === '.package-lock.json' && nodeModules === 'node_modules' && st.isFile()) continue
    if (name === '.bin' && st.isDirectory()) {
      checkBinLinks(dir, rel, packageKeys)
      continue
    }
    if (st.isSymbolicLink()) throw new Error(`${rel} is a symbolic link, not an installed package`)
    if (!st.isDirectory()) throw new Error(`${rel} is not a package the lockfile names`)
    const folders = name.startsWith('@') ? readdirSync(join(dir, rel)).map((n) => `${rel}/${n}`) : [rel]
    for (const key of folders) {
      if (lstatSync(join(dir, key)).isSymbolicLink()) throw new Error(`${key} is a symbolic link, not an installed package`)
      if (!packageKeys.has(key)) throw new Error(`${key} is installed but not in the lockfile`)
      checkPackageFolders(dir, `${key}/node_modules`, packageKeys)
    }
  }
}

export function verifyPackages({ dir, cache = process.env.npm_config_cache || join(homedir(), '.npm') }) {
  const lock = JSON.parse(readFileSync(join(dir, 'package-lock.json'), 'utf8'))
  const installed = new Set()
  let files = 0
  for (const [key, pkg] of Object.entries(lock.packages)) {
    if (key === '') continue
    if (pkg.link) throw new Error(`${key} is a link to a folder, which the lockfile can't check`)
    const present = existsSync(join(dir, key))
    if (!pkg.integrity) throw new Error(`${key} has no integrity hash in the lockfile`)
    if (!present) {
      // Optional packages of another platform and omitted peers are not installed.
      if (pkg.optional || pkg.peer || pkg.devOptional) continue
      throw new Error(`${key} is in the lockfile but not installed`)
    }
    const pdir = join(dir, key)
    if (lstatSync(pdir).isSymbolicLink()) throw new Error(`${key} is a symbolic link, not an installed package`)
    installed.add(key)
    // A package installed under another name (an npm alias) is fetched by
    // its own, which the lockfile gives.
    const name = pkg.name ?? key.replace(/^.*node_modules\//, '')
    const tar = gunzipSync(cachedTarball(cache, pkg.integrity, `${name}@${pkg.version}`))
    const expected = new Set()
    for (const [entry, body] of tarFiles(tar)) {
      const rel = entry.replace(/^[^/]+\//, '')
      expected.add(rel)
      const path = join(pdir, rel)
      const st = existsSync(path) ? lstatSync(path) : undefined
      if (st?.isSymbolicLink()) throw new Error(`${key}/${rel} is a symbolic link, which no package holds`)
      const bytes = st?.isFile() ? readFileSync(path) : undefined
      // The bridge's own patches (patch.mjs) are the one difference allowed.
      const same = bytes !== undefined && (bytes.equals(body) || isPatched(`${key}/${rel}`, bytes, body))
      if (!same) throw new Error(`${key}/${rel} differs from the package the lockfile names`)
      files++
    }
    for (const rel of installedFiles(pdir, key)) {
      if (!expected.has(rel)) throw new Error(`${key}/${rel} is not in the package the lockfile names`)
    }
  }
  checkPackageFolders(dir, 'node_modules', installed)
  return { packages: installed.size, files }
}

// Where a recorded path lies: inside the bridge's folder unless absolute.
const at = (dir, p) => (isAbsolute(p) ? p : join(dir, p))

function checkRecorded(dir, what, rec) {
  if (!rec || typeof rec.path !== 'string' || typeof rec.sha256 !== 'string') {
    throw new Error(`${HASHES} records no ${what}`)
  }
  const path = at(dir, rec.path)
  if (!existsSync(path)) throw new Error(`the ${what} ${rec.path} is missing`)
  if (!lstatSync(path).isFile()) throw new Error(`the ${what} ${rec.path} is not a file`)
  if (sha256(readFileSync(path)) !== rec.sha256) {
    throw new Error(`the ${what} ${rec.path} is not the one recorded when the bridge was built`)
  }
}

export function verifyBuild({ dir }) {
  const file = join(dir, HASHES)
  if (!existsSync(file)) throw new Error(`${HASHES} is missing: build the bridge with npm run build`)
  const rec = JSON.parse(readFileSync(file, 'utf8'))
  checkRecorded(dir, 'bundle', rec.bundle)
  checkRecorded(dir, 'runtime', rec.runtime)
}

// Run as a program (not when a bundle or a test takes it in).
if (/(^|\/)verify\.mjs$/.test(process.argv[1] ?? '')) {
  const dir = new URL('.', import.meta.url).pathname
  try {
    const { packages, files } = verifyPackages({ dir })
    let built = ''
    if (!process.argv.includes('--packages')) {
      verifyBuild({ dir })
      built = ', and the build is the one recorded'
    }
    console.log(`bridge: ${packages} packages, ${files} files match the lockfile${built}`)
  } catch (e) {
    console.error(`bridge: ${e instanceof Error ? e.message : String(e)}`)
    process.exit(1)
  }
}
