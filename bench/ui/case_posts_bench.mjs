// The case page and the posts screen in Debian's chromium: a case with 100
// nearby files drawn after its answer, and the posts table of 200 reports
// scrolled from top to bottom (frame times). The answers are made here at the
// sizes the screens must carry and served in place of the program's, so the
// figures are the pages' own. Figures only; nothing here is a test.
//
// Usage: node bench/ui/case_posts_bench.mjs HOME [pellistan]
//   HOME holds Pellistan/ with an archive (bench/gen_archive HOME/Pellistan N).
import path from 'node:path'
import { fmt, launchChromium, root, startProgram } from './program.mjs'

const home = process.argv[2]
const program = process.argv[3] ?? path.join(root, 'build/release/cmd/pellistan/pellistan')
if (!home) {
  console.error('usage: node bench/ui/case_posts_bench.mjs HOME [pellistan]')
  process.exit(2)
}

const T = 1709611200000
const M = 60000
const who = (i) => ({ id: `88017110${String(i).padStart(5, '0')}@s.whatsapp.net`, name: `Person ${i}`, color: i % 12 })
const msg = (id, ts, i, over = {}) => ({ id, chat: 'c@g.us', chatName: 'Complaints', ts, who: who(i), kind: 'text', ...over })
const picture = (id) => ({ status: 'stored', url: `/media/${String(id).padStart(64, '0')}`, mime: 'image/jpeg', w: 640, h: 480 })

function caseAnswer(nearby) {
  const row = { key: 'sr:1', sr: '1', barcode: 'B1', model: 'M', problem: 'Not cooling', type: 'Cooling', typeByHand: false, center: 'C', expert: '', chat: 'c@g.us', chatName: 'Complaints', who: 'Person 1', reported: T, sold: 0, soldText: '', days: -1, warranty: '', photos: 3, videos: 0, files: 0, unsaved: 0, burst: 0, burstSize: 0, onUnit: 1, posts: 1 }
  const items = [{ ...msg(1, T, 1, { text: 'SR: 1\nProblem: Not cooling' }), how: 'post' }]
  for (let i = 0; i < 3; i++) items.push({ ...msg(2 + i, T + i * M, 1, { kind: 'image', media: picture(2 + i) }), how: 'with-post' })
  return {
    case: { ...row, notes: ['A note.'] },
    items,
    sameUnit: [],
    burst: [],
    types: ['Cooling', 'Noise'],
    statuses: [],
    nearby: Array.from({ length: nearby }, (_, i) => ({
      msg: msg(100 + i, T + (i - nearby / 2) * 15000, i % 7, i % 5 === 4 ? { kind: 'document', media: { status: 'stored', url: '/media/x', name: `file ${i}.pdf` } } : { kind: 'image', media: picture(100 + i) }),
      ...(i % 3 === 0 ? { owner: `sr:${i}`, ownerSR: String(i), ownerProblem: '' } : {}),
      ...(i === 7 ? { closeCall: true } : {}),
    })),
    nearbyCut: true,
    byHand: {},
  }
}

function postsAnswer(n) {
  const columns = ['Model', 'Barcode', 'Temp', 'Tester', 'Result'].map((label) => ({ key: label.toLowerCase(), label, n }))
  return {
    role: 'tests',
    chats: [{ id: 'c@g.us', name: 'Fridge tests', tracked: true, n: n * 2 }],
    reports: Array.from({ length: n }, (_, i) => ({
      id: 10000 - i,
      chat: 'c@g.us',
      chatName: 'Fridge tests',
      ts: T - i * 20 * M,
      who: who(i % 9),
      messages: [msg(10000 - i, T - i * 20 * M, i % 9, { text: `Model: WFC-${i}\nBarcode: 4711002AB${1000 + i}\nTemp: -${i % 20}\nTester: Person ${i % 9}\nResult: ${i % 4 ? 'passed after the second run' : 'failed'}\nCompressor quiet, door seal fine.` })],
      fields: { Model: `WFC-${i}`, Barcode: `4711002AB${1000 + i}`, Temp: `-${i % 20}`, Tester: `Person ${i % 9}`, Result: i % 4 ? 'passed after the second run' : 'failed' },
      rest: 'Compressor quiet, door seal fine.',
      codes: [`4711002AB${1000 + i}`],
    })),
    total: n,
    columns,
    units: [],
  }
}

const { base, key, stop } = await startProgram(home, program)
const browser = await launchChromium()
try {
  const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } })
  await ctx.addCookies([{ name: 'pellistan_key', value: key, url: base }])
  const page = await ctx.newPage()
  const theCase = JSON.stringify(caseAnswer(100))
  const posts = JSON.stringify(postsAnswer(200))
  await page.route((u) => u.pathname === '/api/case', (r) => r.fulfill({ contentType: 'application/json', body: theCase }))
  await page.route((u) => u.pathname === '/api/posts', (r) => r.fulfill({ contentType: 'application/json', body: posts }))
  // Pictures are the browser's work, not the page's: answered empty.
  await page.route((u) => u.pathname.startsWith('/thumb/') || u.pathname.startsWith('/media/'), (r) => r.fulfill({ status: 404, body: '' }))

  const go = (to) =>
    page.evaluate((a) => {
      history.pushState(null, '', a)
      dispatchEvent(new PopStateEvent('popstate'))
    }, to)

  // The case page with 100 nearby files, from its answer to the drawn nearby list.
  const drawn = []
  for (let i = 0; i < 10; i++) {
    await page.goto(base + '/settings')
    await page.waitForSelector('nav[aria-label="Pellistan"]')
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/case')
    await go('/complaints/case/' + encodeURIComponent('sr:1'))
    await (await answered).finished()
    const t0 = Date.now()
    await page.waitForSelector('#case-nearby-list .case-tile:nth-child(100)')
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
    if (i > 1) drawn.push(Date.now() - t0)
  }
  console.log(`case page with 100 nearby files, drawn after its answer: ${fmt(drawn)}`)

  // The posts table of 200 reports, scrolled through.
  await page.goto(base + '/tests?view=table')
  await page.waitForSelector('table.report-table tbody tr:nth-child(200)')
  const frames = await page.evaluate(async () => {
    const el = document.getElementById('page')
    const out = []
    let last = performance.now()
    el.scrollTop = 0
    for (let round = 0; round < 3; round++) {
      while (el.scrollTop + el.clientHeight < el.scrollHeight - 2) {
        el.scrollTop += 120
        const t = await new Promise((r) => requestAnimationFrame(r))
        out.push(t - last)
        last = t
      }
      el.scrollTop = 0
      last = await new Promise((r) => requestAnimationFrame(r))
    }
    return out
  })
  // A frame on time is one display interval (16.7 ms at 60 Hz); one taking more than 1.5 of them dropped a frame.
  const late = frames.filter((f) => f > 25).length
  console.log(`posts table of 200 reports scrolled: frames ${fmt(frames)}, max ${Math.max(...frames).toFixed(1)} ms; ${late} of ${frames.length} frames late (over 25 ms)`)
} finally {
  await browser.close()
  stop()
}
