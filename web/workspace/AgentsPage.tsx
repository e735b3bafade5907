// The agents page: the current task's team, what each agent did, and the
// pause, resume and stop controls while the task runs.

import "./workspace.css";
import {
  ArrowLeft,
  Ban,
  Check,
  CircleAlert,
  Clock,
  CornerDownRight,
  GitFork,
  LoaderCircle,
  Pause,
  Play,
  Square,
  Users,
} from "lucide-react";
import { useState } from "react";
import { stopAll } from "../agent/stop";
import type { AgentEvent, AgentRecord } from "../core/types";
import { EmptyState, PageTitle } from "../kit/kit";
import { useApp, useAppStore } from "../kit/useApp";
import { currentSession, eventSummary, scopeLine, visibleEvents } from "./conversation";

type Tab = "team" | "activity";

const NO_AGENTS: AgentRecord[] = [];
const NO_EVENTS: AgentEvent[] = [];

const timeOfDay = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });

function StatusIcon({ status }: { status: string }) {
  switch (status) {
    case "running":
      return <LoaderCircle size={13} className="spin" aria-hidden="true" />;
    case "completed":
      return <Check size={13} aria-hidden="true" />;
    case "failed":
      return <CircleAlert size={13} aria-hidden="true" />;
    case "cancelled":
      return <Ban size={13} aria-hidden="true" />;
    default:
      return <Clock size={13} aria-hidden="true" />;
  }
}

function TeamExplainer({ maxAgents }: { maxAgents: number }) {
  const roles: [string, string][] = [
    ["Researcher", "Reads and investigates"],
    ["Builder", "Works on assigned files"],
    ["Reviewer", "Checks the result"],
  ];
  return (
    <section className="team-explainer" aria-label="How the team works">
      <div className="team-main">
        <span className="team-icon">
          <GitFork size={18} />
        </span>
        <strong>Main agent</strong>
        <p className="small muted">Plans, delegates, integrates</p>
      </div>
      <span className="team-connector" aria-hidden="true" />
      <div className="team-roles">
        {roles.map(([name, line]) => (
          <div key={name}>
            <span className="role-dot" aria-hidden="true" />
            <strong>{name}</strong>
            <p className="small muted">{line}</p>
          </div>
        ))}
      </div>
      <div className="team-meta">
        <span>Up to {maxAgents} concurrent subagents</span>
        <span>Separate contexts</span>
        <span>Shared restrictions</span>
        <span>Exclusive write scopes</span>
      </div>
    </section>
  );
}

function AgentEntry({ agent, onChoose }: { agent: AgentRecord; onChoose: () => void }) {
  const child = Boolean(agent.parent);
  return (
    <li>
      <button type="button" className="agent-record" onClick={onChoose}>
        <span className={child ? "agent-avatar child" : "agent-avatar"} aria-hidden="true">
          {child ? <CornerDownRight size={15} /> : <GitFork size={16} />}
        </span>
        <span className="agent-detail">
          <span className="agent-name">
            <strong>{agent.name}</strong> <span className="badge">{child ? "Subagent" : "Coordinator"}</span>
          </span>
          <span className="agent-task">{agent.task}</span>
          <span className="agent-scope small faint">{scopeLine(agent)}</span>
        </span>
        <span className={`agent-status ${agent.status}`}>
          <StatusIcon status={agent.status} />
          {agent.status}
        </span>
      </button>
    </li>
  );
}

function ActivityEvent({ event }: { event: AgentEvent }) {
  return (
    <details className="activity-event">
      <summary>
        <span className="mono faint">{timeOfDay.format(event.time)}</span>
        <span className="badge">{event.type}</span>
        <span className="activity-summary">{eventSummary(event.text)}</span>
      </summary>
      <pre>{event.text}</pre>
    </details>
  );
}

/** Pause, resume and stop of the running task. */
function RunControls() {
  const store = useAppStore();
  return (
    <div className="tab-actions">
      <button type="button" className="small-button" onClick={() => store.getState().pauseAgent()}>
        <Pause size={13} />
        Pause agent
      </button>
      <button type="button" className="small-button" onClick={() => store.getState().resumeAgent()}>
        <Play size={13} />
        Resume agent
      </button>
      <button type="button" className="small-button" onClick={() => stopAll(store)}>
        <Square size={13} />
        Stop task
      </button>
    </div>
  );
}

/** The task's agents, each opening its activity; before a task, the way to start one. */
function TeamList({
  agents,
  onStart,
  onChoose,
}: {
  agents: readonly AgentRecord[];
  onStart: () => void;
  onChoose: (agent: AgentRecord) => void;
}) {
  return agents.length === 0 ? (
    <EmptyState
      icon={<Users size={18} />}
      title="Your team starts with a task."
      action={
        <button type="button" className="primary-button" onClick={onStart}>
          Start a task
        </button>
      }
    >
      <p>Ask Quorvane to build, investigate, or review a project.</p>
      <p>The main agent can split independent work among subagents.</p>
    </EmptyState>
  ) : (
    <ul className="agent-list">
      {agents.map((agent) => (
        <AgentEntry
          key={agent.id}
          agent={agent}
          onChoose={() => onChoose(agent)}
        />
      ))}
    </ul>
  );
}

/** The activity of all agents or of one, newest last. */
function ActivityLog({
  agents,
  agentId,
  shown,
  onSelect,
}: {
  agents: readonly AgentRecord[];
  agentId: string | undefined;
  shown: readonly AgentEvent[];
  onSelect: (id: string | undefined) => void;
}) {
  return (
    <section aria-label="Activity log">
      <div className="activity-filter">
        <select
          aria-label="Filter agent activity"
          value={agentId ?? ""}
          onChange={(event) => onSelect(event.target.value === "" ? undefined : event.target.value)}
        >
          <option value="">All agents</option>
          {agents.map((agent) => (
            <option key={agent.id} value={agent.id}>
              {agent.name}
            </option>
          ))}
        </select>
        <p className="small faint">Actual tool calls, results, and routing decisions.</p>
      </div>
      {shown.length === 0 ? (
        <EmptyState title="Nothing to report yet.">Your agent's activity will appear here as it works.</EmptyState>
      ) : (
        <div className="activity-list">
          {shown.map((event) => (
            <ActivityEvent key={event.id} event={event} />
          ))}
        </div>
      )}
    </section>
  );
}

export default function AgentsPage() {
  const store = useAppStore();
  const session = useApp((state) => currentSession(state.sessions, state.sessionId));
  const run = useApp((state) => state.agentRun);
  const maxAgents = useApp((state) => state.settings.maxAgents);
  const [tab, setTab] = useState<Tab>("team");
  const [selected, setSelected] = useState<string | undefined>(undefined);

  const agents = Array.isArray(session?.agents) ? session.agents : NO_AGENTS;
  const events = Array.isArray(session?.events) ? session.events : NO_EVENTS;
  // A selection from another session (or an agent no longer listed) means all agents.
  const agentId = selected !== undefined && agents.some((agent) => agent.id === selected) ? selected : undefined;
  const shown = visibleEvents(events, agentId);
  const showWorkspace = () => store.getState().set({ page: "workspace" });

  return (
    <div className="page agents-page">
      <PageTitle
        eyebrow="Agent team"
        title="One task. A few extra hands."
        description="Your main agent delegates, reviews, and brings the work together."
        action={
          <button type="button" className="secondary-button" onClick={showWorkspace}>
            <ArrowLeft size={14} />
            Back to work
          </button>
        }
      />
      <TeamExplainer maxAgents={maxAgents} />

      <div className="tabs" role="tablist">
        <button
          type="button"
          role="tab"
          aria-selected={tab === "team"}
          className={tab === "team" ? "active" : undefined}
          onClick={() => setTab("team")}
        >
          Team <span className="count-badge">{agents.length}</span>
        </button>
        <button
          type="button"
          role="tab"
          aria-selected={tab === "activity"}
          className={tab === "activity" ? "active" : undefined}
          onClick={() => setTab("activity")}
        >
          Activity log <span className="count-badge">{shown.length}</span>
        </button>
        {run !== undefined ? <RunControls /> : null}
      </div>

      {tab === "team" ? (
        <TeamList
          agents={agents}
          onStart={showWorkspace}
          onChoose={(agent) => {
            setSelected(agent.id);
            setTab("activity");
          }}
        />
      ) : (
        <ActivityLog agents={agents} agentId={agentId} shown={shown} onSelect={setSelected} />
      )}

      <p className="page-footnote">
        Child agents cannot launch more agents, run commands, delete files, or change Git history. The main agent
        handles those decisions.
      </p>
    </div>
  );
}
