// verify.mjs, run as setup.sh runs it, over a small bridge folder of its
// own: two packages from tarballs in a cache of the test's, a bundle and a
// runtime recorded as build.mjs records them. The untouched folder passes;
// each way of slipping unchecked code in is refused and named.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { gzipSync } from 'node:zlib'

type Files = Record<string, string>

// A ustar archive of regular files, as npm packs a package.
function tar(files: Files): Buffer {
  const blocks: Buffer[] = []
  for (const [name, text] of Object.entries(files)) {
    const body = Buffer.from(text)
    const h = Buffer.alloc(512)
    h.write(name, 0, 100)
    h.write('0000644\0', 100)
    h.write('0000000\0', 108)
    h.write('0000000\0', 116)
    h.write(body.length.toString(8).padStart(11, '0') + '\0', 124)
    h.write('00000000000\0', 136)
    h.write('        ', 148)
    h.write('0', 156)
    h.write('ustar\0', 257)
    h.write('00', 263)
    let sum = 0
    for (const b of h) sum += b
    h.write(sum.toString(8).padStart(6, '0') + '\0 ', 148)
    blocks.push(h, body, Buffer.alloc((512 - (body.length % 512)) % 512))
  }
  blocks.push(Buffer.alloc(1024))
  return Buffer.concat(blocks)
}

const packages: Record<string, Files> = {
  'node_modules/left-pad': { 'package.json': '{"name":"left-pad","version":"1.0.0"}', 'index.js': 'module.exports = 1\n' },
  'node_modules/node-rt': { 'package.json': '{"name":"node-rt","version":"2.0.0"}', 'bin/node': '#!/bin/sh\necho node\n' },
}

const sha256 = (s: string) => createHash('sha256').update(s).digest('hex')

// The bridge folder as npm ci, patch.mjs and build.mjs leave it.
function bridgeFolder(): { dir: string; cache: string } {
  const dir = mkdtempSync(join(tmpdir(), 'verify-'))
  const cache = join(dir, 'npm-cache')
  const lock: { packages: Record<string, unknown> } = { packages: { '': { name: 'b', version: '1.0.0' } } }
  for (const [key, files] of Object.entries(packages)) {
    const tgz = gzipSync(tar(Object.fromEntries(Object.entries(files).map(([n, t]) => [`package/${n}`, t]))))
    const digest = createHash('sha512').update(tgz).digest()
    const hex = digest.toString('hex')
    const at = join(cache, '_cacache', 'content-v2', 'sha512', hex.slice(0, 2), hex.slice(2, 4), hex.slice(4))
    mkdirSync(dirname(at), { recursive: true })
    writeFileSync(at, tgz)
    const version = JSON.parse(files['package.json'] ?? '{}').version
    lock.packages[key] = { version, integrity: `sha512-${digest.toString('base64')}` }
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(dirname(join(dir, key, name)), { recursive: true })
      writeFileSync(join(dir, key, name), text)
    }
  }
  writeFileSync(join(dir, 'package-lock.json'), JSON.stringify(lock))
  mkdirSync(join(dir, 'node_modules/.bin'))
  symlinkSync('../left-pad/index.js', join(dir, 'node_modules/.bin/left-pad'))
  writeFileSync(join(dir, 'node_modules/.package-lock.json'), '{}')
  const bundle = 'console.log("the bridge")\n'
  mkdirSync(join(dir, 'dist'))
  writeFileSync(join(dir, 'dist/bridge.mjs'), bundle)
  writeFileSync(
    join(dir, 'dist/bridge.hashes.json'),
    JSON.stringify({
      bundle: { path: 'dist/bridge.mjs', sha256: sha256(bundle) },
      runtime: { path: 'node_modules/node-rt/bin/node', sha256: sha256(packages['node_modules/node-rt']?.['bin/node'] ?? '') },
    }),
  )
  // npm test runs in the bridge's folder.
  for (const f of ['verify.mjs', 'patch.mjs']) copyFileSync(join(process.cwd(), f), join(dir, f))
  return { dir, cache }
}

function verify(dir: string, cache: string, path = '/usr/bin:/bin'): { ok: boolean; said: string } {
  const r = spawnSync(process.execPath, [join(dir, 'verify.mjs')], {
    env: { PATH: path, npm_config_cache: cache },
    encoding: 'utf8',
  })
  return { ok: r.status === 0, said: `${r.stdout}${r.stderr}` }
}

test('verify.mjs passes the bridge as installed and built, and refuses each change', () => {
  const rows: { name: string; change: (dir: string) => void; said: RegExp }[] = [
    {
      name: 'a lockfile entry without an integrity hash',
      change: (dir) => {
        const lock = { packages: { '': {}, 'node_modules/left-pad': { version: '1.0.0' } } }
        writeFileSync(join(dir, 'package-lock.json'), JSON.stringify(lock))
      },
      said: /node_modules\/left-pad has no integrity hash/,
    },
    {
      name: 'an extra file in a package',
      change: (dir) => writeFileSync(join(dir, 'node_modules/left-pad/extra.js'), 'process.exit(0)\n'),
      said: /node_modules\/left-pad\/extra\.js is not in the package/,
    },
    {
      name: 'an extra package',
      change: (dir) => {
        mkdirSync(join(dir, 'node_modules/@evil/pkg'), { recursive: true })
        writeFileSync(join(dir, 'node_modules/@evil/pkg/index.js'), 'x\n')
      },
      said: /node_modules\/@evil\/pkg is installed but not in the lockfile/,
    },
    {
      name: 'a planted symbolic link',
      change: (dir) => {
        // The same bytes, from a file no package check covers.
        writeFileSync(join(dir, 'elsewhere.js'), 'module.exports = 1\n')
        rmSync(join(dir, 'node_modules/left-pad/index.js'))
        symlinkSync(join(dir, 'elsewhere.js'), join(dir, 'node_modules/left-pad/index.js'))
      },
      said: /node_modules\/left-pad\/index\.js is a symbolic link/,
    },
    {
      name: 'a changed bundle',
      change: (dir) => writeFileSync(join(dir, 'dist/bridge.mjs'), 'console.log("another")\n'),
      said: /the bundle dist\/bridge\.mjs is not the one recorded/,
    },
    {
      name: 'a changed runtime',
      change: (dir) => {
        writeFileSync(join(dir, 'node_modules/node-rt/bin/node'), '#!/usr/bin/python3\n')
      },
      said: /node_modules\/node-rt\/bin\/node differs|the runtime .* is not the one recorded/,
    },
    {
      name: 'a .bin link that leads outside the packages',
      change: (dir) => symlinkSync(join(dir, 'elsewhere.js'), join(dir, 'node_modules/.bin/other')),
      said: /\.bin\/other leads/,
    },
  ]
  const inFolder = (fn: (dir: string, cache: string) => void) => {
    const { dir, cache } = bridgeFolder()
    try {
      fn(dir, cache)
    } finally {
      rmSync(dir, { recursive: true, force: true })
    }
  }
  inFolder((dir, cache) => {
    const r = verify(dir, cache)
    assert.ok(r.ok, `the untouched folder is refused: ${r.said}`)
  })
  for (const row of rows) {
    inFolder((dir, cache) => {
      writeFileSync(join(dir, 'elsewhere.js'), 'module.exports = 1\n')
      row.change(dir)
      const r = verify(dir, cache)
      assert.equal(r.ok, false, `${row.name}: passed`)
      assert.match(r.said, row.said, row.name)
    })
  }
})

// A package installed under another name (an npm alias) whose tarball the
// cache lacks: verify.mjs has npm fetch it by the package's own name, which
// the lockfile gives, never by the folder it is installed in. The stand-in
// npm only knows the tarball by the package's own name.
test('verify.mjs fetches an aliased package by its own name', () => {
  const { dir, cache } = bridgeFolder()
  try {
    const files: Files = { 'package.json': '{"name":"real-tool","version":"3.0.0"}', 'index.js': 'module.exports = 3\n' }
    const tgz = gzipSync(tar(Object.fromEntries(Object.entries(files).map(([n, t]) => [`package/${n}`, t]))))
    const integrity = `sha512-${createHash('sha512').update(tgz).digest('base64')}`
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(dirname(join(dir, 'node_modules/tool', name)), { recursive: true })
      writeFileSync(join(dir, 'node_modules/tool', name), text)
    }
    const lockPath = join(dir, 'package-lock.json')
    const lock = JSON.parse(readFileSync(lockPath, 'utf8'))
    lock.packages['node_modules/tool'] = { name: 'real-tool', version: '3.0.0', integrity }
    writeFileSync(lockPath, JSON.stringify(lock))
    mkdirSync(join(dir, 'specs'))
    writeFileSync(join(dir, 'specs', 'real-tool@3.0.0.tgz'), tgz)
    mkdirSync(join(dir, 'fakebin'))
    const npm = join(dir, 'fakebin', 'npm')
    writeFileSync(
      npm,
      `#!${process.execPath}
const { createHash } = require('node:crypto')
const { existsSync, mkdirSync, readFileSync, writeFileSync } = require('node:fs')
const { dirname, join } = require('node:path')
const [verb, sub, spec] = process.argv.slice(2)
const from = join(${JSON.stringify(join(dir, 'specs'))}, spec + '.tgz')
if (verb !== 'cache' || sub !== 'add' || !existsSync(from)) process.exit(1)
const tgz = readFileSync(from)
const hex = createHash('sha512').update(tgz).digest('hex')
const at = join(${JSON.stringify(cache)}, '_cacache', 'content-v2', 'sha512', hex.slice(0, 2), hex.slice(2, 4), hex.slice(4))
mkdirSync(dirname(at), { recursive: true })
writeFileSync(at, tgz)
`,
      { mode: 0o755 },
    )
    const r = verify(dir, cache, `${join(dir, 'fakebin')}:/usr/bin:/bin`)
    assert.ok(r.ok, `refused: ${r.said}`)
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})
