// A life as a table of moves: for each state, the moves it allows and the
// state each one leads to. A move the table does not hold is refused by
// answering undefined, so the code driving a life never checks flags to learn
// whether a move still applies.

export type Moves<State extends string, Move extends string> = Readonly<Record<State, Readonly<Partial<Record<Move, State>>>>>;

/** The state a move leads to, or undefined when the state does not allow it. */
export function follow<State extends string, Move extends string>(
  moves: Moves<State, Move>,
  state: State,
  move: Move,
): State | undefined {
  return moves[state][move];
}
