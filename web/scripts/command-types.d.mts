export const tablePath: string;
export const outputPath: string;
export function commandTypes(table: unknown): string;
export function writeCommandTypes(): void;
