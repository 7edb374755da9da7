import { useState } from 'react'
import * as cases from '../../api/cases'
import { Statuses, unsortedType, type CaseDetails } from '../../api/types'
import { useAction } from '../../app/action'
import { useToast } from '../../app/toasts'
import { formatNumber } from '../../lib/format'
import { decisionChanged, decisionOf, foundLine, noteLength, noteLimit, sortedHow, type Decision } from './rules'

/**
 * The user's decision on the case: a type chosen by hand, the QA status and a
 * note. The caller keys it by the case's stored decision, so the fields start
 * again whenever that changes.
 */
export function DecisionPanel({ c, types, onSaved }: { c: CaseDetails; types: readonly string[]; onSaved: () => void }) {
  const [d, setD] = useState<Decision>(() => decisionOf(c))
  const { run, busy: saving } = useAction()
  const toast = useToast()
  const found = foundLine(c)
  const tooLong = noteLength(d.note) > noteLimit
  const canSave = decisionChanged(c, d) && !tooLong && !saving

  const save = () =>
    run(async () => {
      await cases.saveDecision(c.key, d)
      toast({ text: 'Saved.' })
      onSaved()
    })

  return (
    <section className="case-panel case-decision" aria-labelledby="case-decision-type">
      <h2 id="case-decision-type" className="case-small-head">
        Failure type
      </h2>
      <p>
        <span className={'case-type-chip' + (c.type === unsortedType ? ' unsorted' : '')}>{c.type}</span>
      </p>
      <p className="case-quiet">{sortedHow(c)}</p>
      {found?.finding && (
        <p>
          What was found: <strong>{found.finding}</strong>
          {found.tail}
        </p>
      )}
      {found?.none && <p>{found.none}</p>}
      <label className="case-field">
        <span>Sort this case by hand</span>
        <select value={d.type} onChange={(e) => setD({ ...d, type: e.target.value })}>
          <option value="">Sort by the words</option>
          {types.map((t) => (
            <option key={t} value={t}>
              {t}
            </option>
          ))}
        </select>
      </label>
      <h3 className="case-small-head" id="case-status-head">
        QA status
      </h3>
      <div className="case-statuses" role="group" aria-labelledby="case-status-head">
        {[{ Key: '', Label: 'None' }, ...Statuses].map(({ Key: key, Label: label }) => (
          <button key={key} type="button" aria-pressed={d.status === key} onClick={() => setD({ ...d, status: key })}>
            {label}
          </button>
        ))}
      </div>
      <label className="case-field">
        <span className="case-small-head">Note</span>
        <textarea
          rows={3}
          value={d.note}
          placeholder="What QA found, what was decided, where the unit is…"
          aria-describedby={tooLong ? 'case-note-long' : undefined}
          onChange={(e) => setD({ ...d, note: e.target.value })}
        />
      </label>
      {tooLong && (
        <p id="case-note-long" className="case-warn" role="status">
          This note is {formatNumber(noteLength(d.note))} characters long; a note can hold up to {formatNumber(noteLimit)}. Shorten it to save.
        </p>
      )}
      <button type="button" className="button primary" disabled={!canSave} onClick={() => void save()}>
        {saving ? 'Saving…' : 'Save'}
      </button>
    </section>
  )
}
