import path from 'node:path'

const ui = path.resolve(import.meta.dirname, '../..')
const build = path.resolve(ui, '../build/debug')

export const paths = {
  /** The program under test; ctest passes the build's own. */
  program: process.env.PELLISTAN_BIN ?? path.join(build, 'cmd/pellistan/pellistan'),
  barcodeTool: process.env.PEL_BARCODE_TOOL ?? path.join(build, 'ui/ui_barcode_picture'),
  backupTool: process.env.PEL_BACKUP_TOOL ?? path.join(build, 'ui/ui_iphone_backup'),
  out: process.env.PEL_E2E_OUT ?? path.resolve(ui, '../build/ui-e2e'),
  get seed() {
    return path.join(this.out, 'seed')
  },
  get homes() {
    return path.join(this.out, 'homes')
  },
  get screens() {
    return path.join(this.out, 'screens')
  },
}
