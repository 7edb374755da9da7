import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { BrowserRouter } from 'react-router'
import './styles/fonts.css'
import './styles/app.css'
import { LightboxProvider } from './components/Lightbox'
import { StatusPoller } from './app/status'
import { ToastProvider } from './app/toasts'
import { Shell } from './shell/Shell'

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <BrowserRouter>
      <ToastProvider>
        <StatusPoller>
          <LightboxProvider>
            <Shell />
          </LightboxProvider>
        </StatusPoller>
      </ToastProvider>
    </BrowserRouter>
  </StrictMode>,
)
