import { useCallback, useState } from 'react'
import { Link, useNavigate, useParams } from 'react-router'
import { Download } from 'lucide-react'
import * as cases from '../../api/cases'
import type { MediaAction, ReviewBody } from '../../api/types'
import { useAction } from '../../app/action'
import { useToast } from '../../app/toasts'
import { CodeChip, ErrorBox, SaveCopyDialog, SkeletonRows } from '../../components'
import { useFetch } from '../../lib/hooks'
import type { CaseActions } from './actions'
import { CaseLines } from './CaseLines'
import { CaseMedia } from './CaseMedia'
import { DecisionPanel } from './Decision'
import { Doubts } from './Doubts'
import { burstNote, caseFacts, caseLists, srName } from './rules'
import { Said } from './Said'
import './case.css'

export function CasePage() {
  const { key = '' } = useParams()
  // A new key starts the page afresh: the taken-off list and the nearby toggle are the visit's own.
  return <CaseScreen key={key} caseKey={key} />
}

function CaseScreen({ caseKey }: { caseKey: string }) {
  const { data, error, reload } = useFetch(cases.details(caseKey))
  const [saving, setSaving] = useState(false)
  const moves = useAction<number>()
  const runMove = moves.run
  // A refused review means the case changed since it was shown (its warnings, or a decision elsewhere): show it as it is now.
  const reviews = useAction<string>({ reload })
  const runReview = reviews.run
  const [takenOff, setTakenOff] = useState<number[]>([])
  const toast = useToast()
  const navigate = useNavigate()

  const move = useCallback(
    (message: number, action: MediaAction, done: string) => {
      void runMove(async () => {
        await cases.moveMedia(caseKey, message, action)
        toast({ text: done })
        setTakenOff((list) => (action === 'remove' ? [...list.filter((id) => id !== message), message] : list.filter((id) => id !== message)))
        reload()
      }, message)
    },
    [caseKey, runMove, reload, toast],
  )

  const review = useCallback(
    (entry: string, body: ReviewBody, done: string, goTo?: string) => {
      void runReview(async () => {
        await cases.review(body)
        toast({ text: done })
        if (goTo) void navigate(goTo)
        else reload()
      }, entry)
    },
    [navigate, reload, runReview, toast],
  )

  if (error) {
    return (
      <div className="screen case-screen">
        <ErrorBox error={error} retry={reload} />
      </div>
    )
  }
  if (!data) {
    return (
      <div className="screen case-screen">
        <SkeletonRows n={8} />
      </div>
    )
  }

  const c = data.case
  const act: CaseActions = { move, moving: moves.running ?? 0, review, reviewing: reviews.running ?? '' }
  const lists = caseLists(data.items, data.nearby)
  const decisionKey = [c.key, c.type, c.typeByHand, c.note ?? '', c.status ?? ''].join('\u0000')
  return (
    <div className="screen case-screen">
      <nav className="case-crumb" aria-label="Breadcrumb">
        <Link to="/complaints">Complaints</Link> / {srName(c.sr, 'Case')}
      </nav>
      <div className="case-head">
        <div>
          <h1 className="screen-title">{c.problem || 'No problem line'}</h1>
          <p className="case-sub">
            {c.barcode && <CodeChip value={c.barcode} />}
            <strong>{c.model}</strong>
            {c.version && ' · version ' + c.version}
            {c.sr && <CodeChip value={c.sr} />}
          </p>
        </div>
        <button type="button" className="button" onClick={() => setSaving(true)}>
          <Download aria-hidden size={18} />
          Save this case
        </button>
      </div>
      <div className="case-layout">
        <div className="case-main">
          <Doubts c={c} act={act} />
          <dl className="case-facts">
            {caseFacts(c).map((f) => (
              <div key={f.label} className="case-fact">
                <dt>{f.label}</dt>
                <dd>
                  <span className={f.faint ? 'case-faint' : undefined}>{f.value}</span>
                  {f.under && <span className="case-under">{f.under}</span>}
                </dd>
              </div>
            ))}
          </dl>
          {c.details && (
            <section className="case-panel" aria-labelledby="case-details-head">
              <h2 id="case-details-head">Details</h2>
              <p className="case-written">{c.details}</p>
            </section>
          )}
          {c.leftover && (
            <section className="case-panel" aria-labelledby="case-leftover-head">
              <h2 id="case-leftover-head">More of the post that looks like another complaint</h2>
              <p className="case-quiet">It couldn’t be read as a form, so it isn’t a case yet. The post is also listed under Checks, to look at.</p>
              <p className="case-written">{c.leftover}</p>
            </section>
          )}
          {c.extra && c.extra.length > 0 && (
            <section className="case-panel" aria-labelledby="case-extra-head">
              <h2 id="case-extra-head">Other lines in the form</h2>
              <p className="case-quiet">
                Lines that belong to no field it knows, kept as written. If one is a field with a new name, add the name under Complaints → Field names &amp; words.
              </p>
              <ul className="case-extra">
                {c.extra.map((line, i) => (
                  <li key={i}>{line}</li>
                ))}
              </ul>
            </section>
          )}
          <CaseMedia data={data} act={act} takenOff={takenOff} />
          <Said data={data} timeline={lists.timeline} act={act} />
        </div>
        <aside className="case-aside" aria-label="Decision and related complaints">
          <DecisionPanel key={decisionKey} c={c} types={data.types} onSaved={reload} />
          {data.sameUnit.length > 0 && (
            <section className="case-panel" aria-labelledby="case-same-head">
              <h2 id="case-same-head">Other complaints on this fridge</h2>
              <CaseLines rows={data.sameUnit} />
            </section>
          )}
          {data.burst.length > 0 && (
            <section className="case-panel" aria-labelledby="case-burst-head">
              <h2 id="case-burst-head">Posted in the same batch</h2>
              <p className="case-quiet">{burstNote(c.who, c.burstSize)}</p>
              <CaseLines rows={data.burst} />
            </section>
          )}
        </aside>
      </div>
      <SaveCopyDialog open={saving} onClose={() => setSaving(false)} params={{ case: c.key }} what={srName(c.sr, 'this case')} dates={false} />
    </div>
  )
}
