import { Component, type ErrorInfo, type ReactNode } from 'react'
import { Link } from 'react-router'
import { TriangleAlert } from 'lucide-react'

interface State {
  failed: boolean
  round: number
}

/** Catches a screen that fails while drawing; the shell around it stays usable. */
export class PageErrorBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { failed: false, round: 0 }

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true }
  }

  override componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('page failed', error, info.componentStack)
  }

  override render() {
    if (!this.state.failed) return <div key={this.state.round}>{this.props.children}</div>
    return (
      <div className="screen page-failed" role="alert">
        <TriangleAlert aria-hidden size={36} strokeWidth={1.5} />
        <h1>This page couldn’t be shown.</h1>
        <p>Your archive is safe; nothing was changed. Try again, or go to another page.</p>
        <div className="actions">
          <button type="button" className="button primary" onClick={() => this.setState((s) => ({ failed: false, round: s.round + 1 }))}>
            Try again
          </button>
          <Link className="button" to="/">
            Go to the start
          </Link>
        </div>
      </div>
    )
  }
}
