import { defineConfig } from '@playwright/test'
import { execFileSync } from 'node:child_process'
import path from 'node:path'

// Debian's chromium from the PATH; nothing downloads a browser.
function chromiumPath(): string {
  if (process.env.PEL_CHROMIUM) return process.env.PEL_CHROMIUM
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim()
  } catch {
    throw new Error('chromium is not on the PATH; scripts/setup.sh installs it')
  }
}

const out = process.env.PEL_E2E_OUT ?? path.resolve(import.meta.dirname, '../build/ui-e2e')

export default defineConfig({
  testDir: 'e2e',
  // The pages' tests are named *.test.ts like the logic tables; Vitest only
  // looks under src/, so each runner keeps to its own.
  testMatch: '**/*.test.ts',
  outputDir: path.join(out, 'results'),
  globalSetup: './e2e/harness/global-setup.ts',
  // Half the cores: each worker drives a browser and a program of its own.
  // PEL_E2E_WORKERS gives a number ("4") or a share of the cores ("25%").
  workers: /^\d+$/.test(process.env.PEL_E2E_WORKERS ?? '') ? Number(process.env.PEL_E2E_WORKERS) : (process.env.PEL_E2E_WORKERS ?? '50%'),
  fullyParallel: false,
  forbidOnly: true,
  retries: 0,
  timeout: 90_000,
  expect: { timeout: 15_000 },
  reporter: [['list']],
  use: {
    timezoneId: 'Asia/Dhaka',
    locale: 'en-GB',
    trace: 'retain-on-failure',
    screenshot: 'only-on-failure',
    launchOptions: {
      executablePath: chromiumPath(),
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
})
