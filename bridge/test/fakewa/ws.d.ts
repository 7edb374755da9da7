// The parts of the ws package the fake server uses (the package ships no types).
declare module 'ws' {
  import type { EventEmitter } from 'node:events'
  import type { AddressInfo } from 'node:net'

  export class WebSocket extends EventEmitter {
    static readonly OPEN: number
    readonly readyState: number
    send(data: Uint8Array, cb?: (err?: Error) => void): void
    close(code?: number): void
    terminate(): void
    on(event: 'message', listener: (data: Buffer, isBinary: boolean) => void): this
    on(event: 'close', listener: () => void): this
    on(event: 'error', listener: (err: Error) => void): this
  }

  export class WebSocketServer extends EventEmitter {
    constructor(options: { host: string; port: number; path?: string })
    address(): AddressInfo
    close(cb?: (err?: Error) => void): void
    on(event: 'connection', listener: (ws: WebSocket) => void): this
    on(event: 'listening', listener: () => void): this
    on(event: 'error', listener: (err: Error) => void): this
  }
}
