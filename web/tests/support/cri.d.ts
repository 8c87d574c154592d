// The part of chrome-remote-interface the tests use.
declare module 'chrome-remote-interface' {
  namespace CDP {
    interface EvaluateResult {
      result: { value?: unknown };
      exceptionDetails?: { text: string; exception?: { description?: string } };
    }
    interface Client {
      Runtime: {
        enable(): Promise<void>;
        evaluate(params: { expression: string; awaitPromise?: boolean; returnByValue?: boolean }): Promise<EvaluateResult>;
      };
      Input: {
        dispatchMouseEvent(params: { type: string; x: number; y: number; button?: string; clickCount?: number }): Promise<void>;
      };
      Page: {
        enable(): Promise<void>;
        captureScreenshot(params?: { format?: string }): Promise<{ data: string }>;
      };
      close(): Promise<void>;
    }
  }
  function CDP(options: { port: number; host?: string; target?: string }): Promise<CDP.Client>;
  export default CDP;
}
