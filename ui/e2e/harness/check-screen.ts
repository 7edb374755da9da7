// Every screen is looked at the same way: at phone and desktop sizes, light and
// dark; a screenshot kept as an artefact, axe's WCAG 2 A/AA rules, and a
// keyboard sweep (every visible control reached by Tab, with visible focus;
// Escape closes overlays).
import AxeBuilder from '@axe-core/playwright'
import { expect, test, type Page } from '@playwright/test'
import fs from 'node:fs'
import path from 'node:path'
import { paths } from './paths'

export const sizes = [
  { width: 390, height: 844 },
  { width: 1366, height: 768 },
] as const
export const schemes = ['light', 'dark'] as const

export interface CheckOptions {
  /** Waits until the screen shows what it should (default: the page area without busy placeholders). */
  ready?: (page: Page) => Promise<void>
}

async function defaultReady(page: Page) {
  await expect(page.locator('#page')).toBeVisible()
  await expect(page.locator('#page [aria-busy="true"]')).toHaveCount(0)
}

async function axeCheck(page: Page, label: string) {
  const result = await new AxeBuilder({ page }).withTags(['wcag2a', 'wcag2aa']).analyze()
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
  const lines = bad.map((v) => `${v.id} (${v.impact}): ${v.help}\n    ${v.nodes.map((n) => n.target.join(' ')).slice(0, 5).join('\n    ')}`)
  expect(lines, `axe findings on ${label}`).toEqual([])
  // Every screen is headed by its one h1, whatever is folded away at this size.
  const heading = await new AxeBuilder({ page }).withRules(['page-has-heading-one']).analyze()
  expect(heading.violations.map((v) => v.id), `a heading of level 1 on ${label}`).toEqual([])
}

const overlays = 'dialog[open], [role="listbox"]:not([hidden])'

async function keyboardSweep(page: Page, label: string) {
  const expected = await page.evaluate(() => {
    const sel = 'a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])'
    const out: string[] = []
    document.querySelectorAll<HTMLElement>(sel).forEach((el, i) => {
      if (el.tabIndex < 0 || el.closest('[inert], [hidden], [aria-hidden="true"]')) return
      // Tab stops once in a group of radio buttons: on the checked one, else the first.
      if (el instanceof HTMLInputElement && el.type === 'radio' && el.name) {
        const group = Array.from(document.querySelectorAll<HTMLInputElement>(`input[type=radio][name="${CSS.escape(el.name)}"]`))
        if (el !== (group.find((r) => r.checked) ?? group[0])) return
      }
      const box = el.getBoundingClientRect()
      const style = getComputedStyle(el)
      if (box.width === 0 || box.height === 0 || style.visibility === 'hidden') return
      el.dataset.sweep = String(i)
      out.push(String(i))
    })
    return out
  })
  await page.locator('body').evaluate((b) => (document.activeElement as HTMLElement | null)?.blur?.() ?? b)
  const reached = new Set<string>()
  const unseen: string[] = []
  for (let i = 0; i < expected.length + 8 && reached.size < expected.length; i++) {
    await page.keyboard.press('Tab')
    // One look per press: where the focus is, whether it shows, and whether
    // the control opened an overlay.
    const info = await page.evaluate((overlaySel) => {
      const overlay = document.querySelector(overlaySel) !== null
      const el = document.activeElement as HTMLElement | null
      if (!el || el === document.body) return { focus: null, overlay }
      const s = getComputedStyle(el)
      const visible = (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== 'none'
      const name = (el.getAttribute('aria-label') ?? el.textContent ?? el.tagName).trim().slice(0, 40)
      return { focus: { id: el.dataset.sweep ?? '', visible, name }, overlay }
    }, overlays)
    if (info.focus) {
      if (info.focus.id) reached.add(info.focus.id)
      if (!info.focus.visible) unseen.push(info.focus.name)
    }
    // Whatever a control opened on focus, Escape closes.
    if (info.overlay) {
      await page.keyboard.press('Escape')
      await expect(page.locator(overlays), `Escape closes the overlay on ${label}`).toHaveCount(0)
    }
  }
  // A control the page took away or drew anew during the sweep (a status that
  // moved on) can't be reached any more; only those still there count.
  const missed = await page.evaluate((ids) => ids.flatMap((id) => {
    const el = document.querySelector<HTMLElement>(`[data-sweep="${id}"]`)
    return el ? [(el.getAttribute('aria-label') ?? el.textContent ?? el.tagName).trim().slice(0, 40)] : []
  }), expected.filter((id) => !reached.has(id)))
  expect(missed, `controls Tab never reached on ${label}`).toEqual([])
  expect(unseen, `controls focused without a visible mark on ${label}`).toEqual([])
}

/**
 * Runs the shared look of a screen at both sizes and in both themes: loaded
 * afresh at each from address, or, without one, the page as it stands (a state
 * that loading the page again would lose).
 */
export async function checkScreen(page: Page, address: string | null, name: string, opts: CheckOptions = {}) {
  const ready = opts.ready ?? defaultReady
  for (const size of sizes) {
    for (const scheme of schemes) {
      const label = `${name} ${size.width}×${size.height} ${scheme}`
      await test.step(label, async () => {
        await page.setViewportSize(size)
        await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' })
        if (address !== null) await page.goto(address)
        await ready(page)
        const file = path.join(paths.screens, `${name}-${size.width}x${size.height}-${scheme}.png`)
        fs.mkdirSync(path.dirname(file), { recursive: true })
        await page.screenshot({ path: file })
        await test.info().attach(label, { path: file, contentType: 'image/png' })
        await axeCheck(page, label)
        await keyboardSweep(page, label)
      })
    }
  }
}
