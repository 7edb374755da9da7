// Writes the server's recorded answers (internal/web/testdata/golden) as
// TypeScript: every successful JSON answer a constant of the type its route
// answers (src/api/recorded.ts), in a folder of its own with a tsconfig.json
// that type-checks them against the pages' types.
//
//   node tools/recorded-answers.mjs <golden folder> <output folder>
//
// Each answer is written as an object literal, so a key that its type lacks
// is an error as much as a key it misses or a value of another type. A whole
// value that the recording masked (a placeholder such as "<disk free>") is
// written as `masked`, which fits any type. A route of the list that no
// recorded answer reaches is an error too, so the list can't outlive a route.
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const [goldenDir, outDir] = process.argv.slice(2)
if (!goldenDir || !outDir) {
  console.error('usage: node tools/recorded-answers.mjs <golden folder> <output folder>')
  process.exit(2)
}
const ui = resolve(dirname(fileURLToPath(import.meta.url)), '..')

const placeholder = /^<[^<>]+>$/

function literal(v, indent) {
  const pad = '  '.repeat(indent + 1)
  const end = '  '.repeat(indent)
  if (typeof v === 'string') return placeholder.test(v) ? 'masked' : JSON.stringify(v)
  if (Array.isArray(v)) {
    if (v.length === 0) return '[]'
    return '[\n' + v.map((x) => pad + literal(x, indent + 1)).join(',\n') + '\n' + end + ']'
  }
  if (v !== null && typeof v === 'object') {
    const keys = Object.keys(v)
    if (keys.length === 0) return '{}'
    return '{\n' + keys.map((k) => pad + JSON.stringify(k) + ': ' + literal(v[k], indent + 1)).join(',\n') + '\n' + end + '}'
  }
  return JSON.stringify(v)
}

// The route, status and JSON body of a recorded answer; null for any other.
function answerOf(text) {
  const route = /^route: (.*)$/m.exec(text)?.[1]
  const status = /^status: (\d+)$/m.exec(text)?.[1]
  const body = /^body: json, \d+ bytes\n/m.exec(text)
  if (!route || !status || !body) return null
  return { route, status: Number(status), json: JSON.parse(text.slice(body.index + body[0].length)) }
}

const files = readdirSync(goldenDir).filter((f) => f.endsWith('.txt')).sort()
const routes = new Set()
let out = `// Made by tools/recorded-answers.mjs from ${resolve(goldenDir)}; not to be edited.\n`
out += `import type { Answers, AnswerOf } from ${JSON.stringify(join(ui, 'src/api/recorded'))}\n\n`
out += 'declare const masked: never\n\n'
for (const f of files) {
  const a = answerOf(readFileSync(join(goldenDir, f), 'utf8'))
  if (!a || a.status !== 200) continue
  routes.add(a.route)
  const name = 'recorded_' + f.slice(0, -'.txt'.length).replace(/[^A-Za-z0-9]/g, '_')
  out += `// ${f}\nexport const ${name}: AnswerOf<${JSON.stringify(a.route)}> = ${literal(a.json, 0)}\n\n`
}
out += 'type Recorded =\n' + [...routes].sort().map((r) => '  | ' + JSON.stringify(r)).join('\n') + '\n'
out += '// Every route of the list has a recorded answer.\n'
out += 'export const everyListedRouteIsRecorded: Record<Exclude<keyof Answers, Recorded>, never> = {}\n'

mkdirSync(outDir, { recursive: true })
writeFileSync(join(outDir, 'answers.ts'), out)
const tsconfig = {
  extends: join(ui, 'tsconfig.json'),
  compilerOptions: { types: [], noEmit: true },
  include: ['answers.ts'],
}
writeFileSync(join(outDir, 'tsconfig.json'), JSON.stringify(tsconfig, null, 2) + '\n')
