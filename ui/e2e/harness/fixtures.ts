import { test as base, expect, type BrowserContext, type Page } from '@playwright/test'
import { readSeed, type Seed } from './seed'
import { Program } from './server'

export async function signIn(context: BrowserContext, program: Program) {
  await context.addCookies([{ name: 'pellistan_key', value: program.key, url: program.base }])
}

/** A fresh page of its own on a program, signed in. */
export async function openOn(context: BrowserContext, program: Program, address = '/'): Promise<Page> {
  await signIn(context, program)
  const page = await context.newPage()
  await page.goto(program.base + address)
  return page
}

interface WorkerFixtures {
  seed: Seed
  /** The worker's seeded program, connected to its simulated phone. */
  program: Program
  /** A second program holding the long lists and the linker's questions (`rich` in seed.ts); only to read. */
  rich: Program
}

/** A copy of its own of the second archive, for a test that changes it. */
export function makeRich(seed: Seed, label: string): Promise<Program> {
  return Program.make(label, { exports: seed.richExports })
}

export const test = base.extend<{ app: Page }, WorkerFixtures>({
  seed: [
    async ({}, use) => {
      await use(readSeed())
    },
    { scope: 'worker' },
  ],
  program: [
    async ({ seed }, use, info) => {
      const p = await Program.make(`w${info.workerIndex}`, { exports: seed.exports })
      await use(p)
      await p.stop()
    },
    { scope: 'worker', timeout: 120_000 },
  ],
  rich: [
    async ({ seed }, use, info) => {
      const p = await makeRich(seed, `rich${info.workerIndex}`)
      await use(p)
      await p.stop()
    },
    { scope: 'worker', timeout: 120_000 },
  ],
  /** A page signed in to the worker's program, at /. */
  app: async ({ page, context, program }, use) => {
    await signIn(context, program)
    await use(page)
  },
  baseURL: async ({ program }, use) => {
    await use(program.base)
  },
})

/**
 * The suite's test on a seeded program of the worker's own (`seeded`), made once
 * per worker by make and shared by the tests that only read it; pages and
 * relative addresses reach it.
 */
export function onSeeded(label: string, make: (label: string) => Promise<Program>) {
  return test.extend<object, { seeded: Program }>({
    seeded: [
      async ({}, use, info) => {
        const p = await make(`${label}${info.workerIndex}`)
        await use(p)
        await p.stop()
      },
      { scope: 'worker', timeout: 120_000 },
    ],
    baseURL: async ({ seeded }, use) => {
      await use(seeded.base)
    },
    app: async ({ page, context, seeded }, use) => {
      await signIn(context, seeded)
      await use(page)
    },
  })
}

export { expect }
