// Lends the browser's video decoder to the archive: archived videos are played
// unseen, still frames are sent to the program, which reads barcodes from them.
import * as media from '../api/media'
import type { ScanItem } from '../api/types'

export const scanTimes = {
  firstWait: 15_000,
  nothingWaiting: 5 * 60_000,
  askFailed: 60_000,
  betweenVideos: 2_000,
  betweenFrames: 150,
  load: 30_000,
  seek: 10_000,
} as const

export const lockName = 'pellistan-video-scan'

/** Resolves true after ms, or false at once when the signal aborts. */
export function sleep(ms: number, signal: AbortSignal): Promise<boolean> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve(false)
    const t = window.setTimeout(() => {
      signal.removeEventListener('abort', onAbort)
      resolve(true)
    }, ms)
    const onAbort = () => {
      window.clearTimeout(t)
      resolve(false)
    }
    signal.addEventListener('abort', onAbort, { once: true })
  })
}

/** True when the event comes within ms; false on an error event or the time running out. */
export function waitForEvent(target: HTMLMediaElement, name: string, ms: number): Promise<boolean> {
  return new Promise((resolve) => {
    const done = (ok: boolean) => {
      window.clearTimeout(t)
      target.removeEventListener(name, onEvent)
      target.removeEventListener('error', onError)
      resolve(ok)
    }
    const onEvent = () => done(true)
    const onError = () => done(false)
    const t = window.setTimeout(() => done(false), ms)
    target.addEventListener(name, onEvent)
    target.addEventListener('error', onError)
  })
}

/** The positions (seconds) a video of the given length is sampled at, before any find. */
export function framePositions(length: number): number[] {
  const step = Math.min(3, Math.max(0.5, length / 60))
  const start = Math.min(0.2, length / 2)
  const out: number[] = []
  for (let i = 0; start + i * step < length; i++) out.push(start + i * step)
  return out
}

function toJPEG(canvas: HTMLCanvasElement): Promise<Blob | null> {
  return new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.9))
}

/** Scans one video; throws when a frame can't be sent at all (the video then stays unscanned). */
export async function scanVideo(item: ScanItem, signal: AbortSignal): Promise<void> {
  const video = document.createElement('video')
  video.muted = true
  video.preload = 'auto'
  video.playsInline = true
  video.src = item.url
  try {
    const loaded = await waitForEvent(video, 'loadeddata', scanTimes.load)
    const length = video.duration
    if (!loaded || !video.videoWidth || !Number.isFinite(length) || !(length > 0)) {
      if (signal.aborted) return
      await media.scanDone({ sha: item.sha, frames: 0, state: 'unplayable' })
      return
    }
    const scale = Math.min(1, 1920 / Math.max(video.videoWidth, video.videoHeight))
    const canvas = document.createElement('canvas')
    canvas.width = Math.round(video.videoWidth * scale)
    canvas.height = Math.round(video.videoHeight * scale)
    const ctx = canvas.getContext('2d')
    if (!ctx) return
    let frames = 0
    for (const t of framePositions(length)) {
      if (signal.aborted) return
      video.currentTime = t
      if (!(await waitForEvent(video, 'seeked', scanTimes.seek))) continue
      ctx.drawImage(video, 0, 0, canvas.width, canvas.height)
      const jpeg = await toJPEG(canvas)
      if (!jpeg) continue
      if (signal.aborted) return
      frames++
      const answer = await media.scanFrame(item.sha, Math.round(t * 1000), jpeg)
      if (answer?.found && answer.found.length > 0) break
      if (!(await sleep(scanTimes.betweenFrames, signal))) return
    }
    if (signal.aborted) return
    await media.scanDone({ sha: item.sha, frames, state: 'none' })
  } finally {
    video.removeAttribute('src')
    video.load()
  }
}

/** The worker's loop, until the signal aborts. */
export async function VideoScanLoop(signal: AbortSignal): Promise<void> {
  if (!(await sleep(scanTimes.firstWait, signal))) return
  const run = async () => {
    while (!signal.aborted) {
      let next: ScanItem | null
      try {
        next = (await media.scanNext(signal)).next
      } catch {
        if (!(await sleep(scanTimes.askFailed, signal))) return
        continue
      }
      if (!next) {
        if (!(await sleep(scanTimes.nothingWaiting, signal))) return
        continue
      }
      try {
        await scanVideo(next, signal)
      } catch {
        // A failed scan only delays the next.
      }
      if (!(await sleep(scanTimes.betweenVideos, signal))) return
    }
  }
  // One open window scans at a time; the others wait for the lock.
  if (typeof navigator !== 'undefined' && navigator.locks) {
    try {
      await navigator.locks.request(lockName, { signal }, run)
    } catch {
      // Aborted while waiting for the lock.
    }
  } else {
    await run()
  }
}
