// The settings page as the shell shows it: the settings area's page with the
// panels of the areas above it.

import { ModelSettings } from "../models/ModelSettings";
import SettingsPage from "../settings/SettingsPage";

export default function SettingsRoute() {
  return <SettingsPage panels={{ models: ModelSettings }} />;
}
