import { useEffect } from 'react'
import { VideoScanLoop } from './scan'

/** The background video scanner; it draws nothing. */
export function VideoCodeScanner() {
  useEffect(() => {
    const ctl = new AbortController()
    void VideoScanLoop(ctl.signal)
    return () => ctl.abort()
  }, [])
  return null
}
