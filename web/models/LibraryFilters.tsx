// The model library's filters: the search (which "/" focuses from anywhere
// on the page), the provider and family choices, and the tabs with the count
// of what they leave.

import { Search } from "lucide-react";
import type { RefObject } from "react";
import { familyOrder } from "./catalog";
import { LIBRARY_TABS, PROVIDER_FILTERS, type LibraryFilter } from "./library";

export function LibraryFilters({
  filter,
  onFilter,
  count,
  search,
}: {
  filter: LibraryFilter;
  onFilter: (patch: Partial<LibraryFilter>) => void;
  count: number;
  search: RefObject<HTMLInputElement | null>;
}) {
  const { query, tab, provider, family } = filter;
  return (
    <>
        <div className="model-search">
          <label className="search-input">
            <Search size={14} />
            <input
              ref={search}
              type="search"
              aria-label="Search models"
              placeholder="Search models, developers, or capabilities…"
              value={query}
              onChange={(event) => onFilter({ query: event.target.value })}
            />
            <kbd>/</kbd>
          </label>
          <select aria-label="Filter provider" value={provider} onChange={(event) => onFilter({ provider: event.target.value })}>
            {PROVIDER_FILTERS.map((option) => (
              <option key={option.id} value={option.id}>
                {option.label}
              </option>
            ))}
          </select>
          <select aria-label="Filter family" value={family} onChange={(event) => onFilter({ family: event.target.value })}>
            <option value="all">All families</option>
            {familyOrder.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </select>
        </div>
        <div className="tabs filter-tabs">
          {LIBRARY_TABS.map((entry) => (
            <button
              key={entry.id}
              type="button"
              className={entry.id === tab ? "active" : undefined}
              aria-pressed={entry.id === tab}
              onClick={() => onFilter({ tab: entry.id })}
            >
              {entry.label}
            </button>
          ))}
          <span className="tab-count count-badge">{`${count} models`}</span>
        </div>
    </>
  );
}
