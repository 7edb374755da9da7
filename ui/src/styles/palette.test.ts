import fs from 'node:fs'
import path from 'node:path'
import { describe, expect, test } from 'vitest'

// A person's name is drawn in their colour on the page and on the tinted rows
// (marked, waiting, failed); every colour must read at 4.5:1 on each of them.
const css = fs.readFileSync(path.join(__dirname, 'app.css'), 'utf8')

function block(selector: string): Record<string, string> {
  const start = css.indexOf(selector + ' {')
  expect(start).toBeGreaterThanOrEqual(0)
  const body = css.slice(start, css.indexOf('}', start))
  return Object.fromEntries([...body.matchAll(/--([\w-]+):\s*(#[0-9a-fA-F]{6});/g)].map((m) => [m[1], m[2]]))
}

function luminance(hex: string): number {
  const channel = (i: number) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
  }
  return 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5)
}

function contrast(a: string, b: string): number {
  const x = luminance(a)
  const y = luminance(b)
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05)
}

describe('person colours', () => {
  test.each([':root', ":root[data-theme='dark']"])('%s: every colour reads on every background a name is drawn on', (selector) => {
    const vars = { ...block(':root'), ...block(selector) }
    const backgrounds = Object.keys(vars).filter((k) => k.startsWith('sheet') || k.endsWith('-soft'))
    const colours = Object.keys(vars).filter((k) => /^p\d+$/.test(k))
    expect(colours.length).toBe(12)
    expect(backgrounds).toEqual(expect.arrayContaining(['sheet', 'ok-soft', 'marker-soft']))
    const hex = (k: string): string => vars[k] ?? ''
    const weak = colours.flatMap((c) =>
      backgrounds
        .filter((b) => contrast(hex(c), hex(b)) < 4.5)
        .map((b) => `${c} on ${b}: ${contrast(hex(c), hex(b)).toFixed(2)}`),
    )
    expect(weak).toEqual([])
  })
})
