// The few LSP shapes the carrier helpers return; everything else tsgo says is plain JSON.
// Positions are 0-based lines and UTF-16 characters, as LSP counts them.

export interface Position {
  line: number;
  character: number;
}

export interface Range {
  start: Position;
  end: Position;
}

export interface Location {
  uri: string;
  range: Range;
}

export interface LocationLink {
  originSelectionRange?: Range;
  targetUri: string;
  targetRange: Range;
  targetSelectionRange: Range;
}

export interface MarkupContent {
  kind: "plaintext" | "markdown";
  value: string;
}

/**
 * tsgo answers hovers with MarkupContent (plaintext unless the editor declared markdown), never
 * with the older MarkedString forms.
 */
export interface Hover {
  contents: MarkupContent;
  range?: Range;
}

export interface Diagnostic {
  range: Range;
  severity?: 1 | 2 | 3 | 4;
  code?: number | string;
  source?: string;
  message: string;
  [member: string]: unknown;
}

export interface FullDocumentDiagnosticReport {
  kind: "full";
  resultId?: string;
  items: Diagnostic[];
}

export interface CompletionItem {
  label: string;
  kind?: number;
  detail?: string;
  [member: string]: unknown;
}

export interface CompletionList {
  isIncomplete: boolean;
  items: CompletionItem[];
  [member: string]: unknown;
}

export type Definition = Location | Location[] | LocationLink[] | null;
