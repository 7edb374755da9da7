import { Hammer } from 'lucide-react'
import { EmptyState } from '../components/States'

/** A screen that has its place in the pages but isn't drawn yet. */
export function Placeholder({ title }: { title: string }) {
  return (
    <div className="screen">
      <h1 className="screen-title">{title}</h1>
      <EmptyState icon={Hammer} heading="This page is on its way">
        <p>Your archive is safe; this page arrives in a later version.</p>
      </EmptyState>
    </div>
  )
}
