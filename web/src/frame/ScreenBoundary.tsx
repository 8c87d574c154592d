import { Component, type ReactNode } from 'react';
import { ErrorBox } from '../ui/ErrorBox';

// A screen that fails while rendering shows its error; the frame, the menu navigation and the
// other screens keep working.
export class ScreenBoundary extends Component<{ children: ReactNode }, { error: unknown }> {
  state = { error: null as unknown };

  static getDerivedStateFromError(error: unknown) {
    return { error };
  }

  componentDidCatch(error: unknown) {
    console.error('screen failed', error);
  }

  render() {
    if (this.state.error !== null) {
      return <ErrorBox error={this.state.error} onRetry={() => this.setState({ error: null })} />;
    }
    return this.props.children;
  }
}
