import { Link } from 'react-router'
import { MapPinOff } from 'lucide-react'
import { EmptyState } from '../../components/States'

export function NotFoundPage() {
  return (
    <div className="screen">
      <EmptyState icon={MapPinOff} heading="There’s nothing at this address." level={1}>
        <p>
          <Link to="/">Go to the start</Link>
        </p>
      </EmptyState>
    </div>
  )
}
