import fs from 'node:fs'
import { paths } from './paths'
import { makeSeed } from './seed'

export default function globalSetup() {
  for (const [what, file] of [
    ['the program', paths.program],
    ['the barcode picture writer', paths.barcodeTool],
  ] as const) {
    if (!fs.existsSync(file)) throw new Error(`${what} is missing at ${file}; build first`)
  }
  fs.rmSync(paths.homes, { recursive: true, force: true })
  fs.mkdirSync(paths.homes, { recursive: true })
  fs.mkdirSync(paths.screens, { recursive: true })
  makeSeed()
}
