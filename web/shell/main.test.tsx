import { render, screen } from "@testing-library/react";

test("renders", () => {
  render(<main>Quorvane</main>);
  expect(screen.getByText("Quorvane")).toBeInTheDocument();
});
