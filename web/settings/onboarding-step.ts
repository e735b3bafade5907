// The introduction's step survives a closed dialog in local storage.

export const ONBOARDING_STEP_KEY = "quorvane:onboarding-step";
export const ONBOARDING_STEPS = 5;

/** The stored step, or 0 when it is missing, not a whole number from 0 to 4, or unreadable. */
export function readOnboardingStep(): number {
  try {
    const text = localStorage.getItem(ONBOARDING_STEP_KEY);
    const step = text === null ? 0 : Number(text);
    return Number.isInteger(step) && step >= 0 && step < ONBOARDING_STEPS ? step : 0;
  } catch {
    return 0;
  }
}

export function writeOnboardingStep(step: number): void {
  try {
    localStorage.setItem(ONBOARDING_STEP_KEY, String(step));
  } catch {
    // A step that cannot be remembered only means starting over next time.
  }
}

export function forgetOnboardingStep(): void {
  try {
    localStorage.removeItem(ONBOARDING_STEP_KEY);
  } catch {
    // As above.
  }
}
