import { useEffect, useMemo, useState, type MouseEvent, type PointerEvent } from 'react'
import type { ActivityDay } from '../api/types'
import { countOf, daysBetween, formatDayLong, formatMonth } from '../lib/format'

export const ribbonWidth = 1000

export interface RibbonBar {
  day: number
  count: number
  x: number
  y: number
  w: number
  h: number
  r: number
  hitX: number
  hitW: number
  order: number
}

export interface RibbonTick {
  x: number
  month: number
  label?: string
}

/** The chart's geometry in a 1000-unit-wide picture of the given height. */
export function ribbonGeometry(days: readonly ActivityDay[], height: number, narrow: boolean): { bars: RibbonBar[]; ticks: RibbonTick[]; span: number } {
  if (days.length === 0) return { bars: [], ticks: [], span: 0 }
  const first = days[0]![0]
  const last = days[days.length - 1]![0]
  const span = Math.max(1, daysBetween(first, last) + 1)
  const slot = ribbonWidth / span
  const w = Math.max(1.2, Math.min(9, slot * 0.72))
  const r = Math.min(1.5, w / 2)
  const largest = Math.max(1, ...days.map((d) => d[1]))
  const bars: RibbonBar[] = []
  days.forEach(([day, count], i) => {
    if (count <= 0) return
    const centre = (daysBetween(first, day) + 0.5) * slot
    const h = Math.max(2, Math.sqrt(count / largest) * (height - 4))
    const hitW = Math.max(slot, w + 2)
    bars.push({ day, count, x: centre - w / 2, y: height - 1 - h, w, h, r, hitX: centre - hitW / 2, hitW, order: Math.min(i, 600) })
  })

  // Month starts after the first day.
  const ticks: RibbonTick[] = []
  const d = new Date(first)
  d.setHours(0, 0, 0, 0)
  d.setDate(1)
  d.setMonth(d.getMonth() + 1)
  while (d.getTime() <= last) {
    ticks.push({ x: daysBetween(first, d.getTime()) * slot, month: d.getTime() })
    d.setMonth(d.getMonth() + 1)
  }
  const most = narrow ? 4 : 8
  const every = Math.max(1, Math.ceil(ticks.length / most))
  let labelled = 0
  ticks.forEach((t, i) => {
    if (i % every !== 0) return
    const full = formatMonth(t.month)
    t.label = labelled === 0 || every > 3 ? full : full.replace(/ \d+$/, '')
    labelled++
  })
  return { bars, ticks, span }
}

export function ribbonLabel(days: readonly ActivityDay[]): string {
  return `Messages per day, ${countOf(days.filter((d) => d[1] > 0).length, 'day')} with messages`
}

function useNarrow(): boolean {
  const q = '(max-width: 760px)'
  const [narrow, setNarrow] = useState(() => typeof window.matchMedia === 'function' && window.matchMedia(q).matches)
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return
    const mq = window.matchMedia(q)
    const on = () => setNarrow(mq.matches)
    mq.addEventListener('change', on)
    return () => mq.removeEventListener('change', on)
  }, [])
  return narrow
}

/** One path of every bar, each a rectangle with rounded corners; its length grows with the days, its elements don't. */
export function ribbonPath(bars: readonly RibbonBar[]): string {
  const n = (v: number) => Math.round(v * 100) / 100
  return bars
    .map((b) => {
      const r = Math.min(b.r, b.h / 2)
      const w = b.w - 2 * r
      const h = b.h - 2 * r
      return `M${n(b.x + r)} ${n(b.y)}h${n(w)}a${n(r)} ${n(r)} 0 0 1 ${n(r)} ${n(r)}v${n(h)}a${n(r)} ${n(r)} 0 0 1 ${n(-r)} ${n(r)}h${n(-w)}a${n(r)} ${n(r)} 0 0 1 ${n(-r)} ${n(-r)}v${n(-h)}a${n(r)} ${n(r)} 0 0 1 ${n(r)} ${n(-r)}z`
    })
    .join('')
}

/**
 * The bar whose hit area holds a point x (in picture units), with each bar's
 * area at least its slot; where areas overlap the later day wins, as it would
 * on top of a drawing.
 */
export function ribbonBarAt(bars: readonly RibbonBar[], x: number): RibbonBar | null {
  let lo = 0
  let hi = bars.length
  // The first bar whose area ends after x; areas are in day order.
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (bars[mid]!.hitX + bars[mid]!.hitW <= x) lo = mid + 1
    else hi = mid
  }
  let found: RibbonBar | null = null
  for (let i = lo; i < bars.length && bars[i]!.hitX <= x; i++) found = bars[i]!
  return found
}

export interface ActivityRibbonProps {
  days: readonly ActivityDay[]
  height?: number
  onPick?: (day: number) => void
  label?: string
}

/**
 * Messages per day as a row of bars, with month marks and a tip per day. The
 * bars are one path and the pointer is read off one area, so a chart of years
 * of days costs the page what a chart of a week does.
 */
export function ActivityRibbon({ days, height = 96, onPick, label }: ActivityRibbonProps) {
  const narrow = useNarrow()
  const [tip, setTip] = useState<RibbonBar | null>(null)
  const { bars, ticks } = useMemo(() => ribbonGeometry(days, height, narrow), [days, height, narrow])
  const path = useMemo(() => ribbonPath(bars), [bars])
  const tipText = (b: RibbonBar) => `${formatDayLong(b.day)}: ${countOf(b.count, 'message')}` + (onPick ? ', click to read' : '')
  const barAt = (e: PointerEvent<SVGRectElement> | MouseEvent<SVGRectElement>): RibbonBar | null => {
    const box = e.currentTarget.getBoundingClientRect()
    if (box.width <= 0) return null
    return ribbonBarAt(bars, ((e.clientX - box.left) / box.width) * ribbonWidth)
  }
  return (
    <figure className="ribbon" style={{ margin: 0 }} onPointerLeave={() => setTip(null)}>
      <svg viewBox={`0 0 ${ribbonWidth} ${height}`} preserveAspectRatio="none" height={height} role="img" aria-label={label ?? ribbonLabel(days)}>
        <path
          className="ticks"
          d={ticks.map((t) => `M${t.x} ${height - 6}V${height}`).join('') + `M0 ${height - 0.5}H${ribbonWidth}`}
          vectorEffect="non-scaling-stroke"
        />
        <path className="bars" d={path} />
        {tip && <path className="bar on" d={ribbonPath([tip])} pointerEvents="none" />}
        <rect
          className="hit"
          x={0}
          y={0}
          width={ribbonWidth}
          height={height}
          fill="transparent"
          style={{ cursor: onPick && tip ? 'pointer' : undefined }}
          onPointerMove={(e) => {
            const b = barAt(e)
            setTip((t) => (t?.day === b?.day ? t : b))
          }}
          onClick={(e) => {
            const b = barAt(e)
            if (b && onPick) onPick(b.day)
          }}
        />
      </svg>
      <div className="ribbon-labels" aria-hidden="true">
        {ticks
          .filter((t) => t.label)
          .map((t) => (
            <span key={t.month} style={{ left: `${t.x / 10}%` }}>
              {t.label}
            </span>
          ))}
      </div>
      {tip && (
        <div className="ribbon-tip" style={{ left: `${((tip.x + tip.w / 2) / ribbonWidth) * 100}%` }} role="tooltip">
          {tipText(tip)}
        </div>
      )}
    </figure>
  )
}
